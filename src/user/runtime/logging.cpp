/*
 * Formats log records as text lines and writes each to one of two streams chosen by severity.
 * get() finds or creates a named logger under the registry's lock; the loggers share one sink,
 * which has a lock of its own and drops records until install() attaches the streams. Formatting
 * happens inside the sink, on the thread that logged, and that is what makes the thread number in
 * debug lines the right one.
 */
#include "user/runtime/logging.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace launcher::logging {
namespace {

const char* level_tag(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::debug:
      return "DEBUG";
    default:
      return "TRACE";
  }
}

const char* level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return "\033[31m";
    case spdlog::level::warn:
      return "\033[33m";
    case spdlog::level::info:
      return "\033[34m";
    default:
      return "\033[36m";
  }
}

bool stream_takes_colour(std::FILE* stream) {
  // Output sent to a file or pipe gets no escape codes.
  if (isatty(fileno(stream)) == 0) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") != 0;
}

bool is_error(spdlog::level::level_enum level) {
  return level == spdlog::level::err || level == spdlog::level::critical;
}

// The one sink of every logger. Records are dropped until `attach` gives it its streams; the
// streams are set under the sink's own lock, so loggers already in use never see a change of
// their sink list.
class StreamSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Sets the streams once; later calls keep the first ones.
  void attach(std::FILE* out, std::FILE* err) {
    std::lock_guard lock(mutex_);
    if (out_ != nullptr || err_ != nullptr) return;
    out_ = out;
    err_ = err;
    out_colour_ = stream_takes_colour(out);
    err_colour_ = stream_takes_colour(err);
  }

 protected:
  // base_sink calls this and flush_ with mutex_ already held, so neither may lock it again.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::FILE* stream = is_error(msg.level) ? err_ : out_;
    if (stream == nullptr) return;
    bool colour = is_error(msg.level) ? err_colour_ : out_colour_;
    // Asking here numbers a thread at its first written record of any level, though only debug
    // lines show the number.
    std::string line = format_line(msg.time, msg.level, current_thread_number(),
                                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   std::string_view(msg.payload.data(), msg.payload.size()), colour);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
  }
  void flush_() override {
    if (out_ != nullptr) std::fflush(out_);
    if (err_ != nullptr) std::fflush(err_);
  }

 private:
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  bool out_colour_ = false;
  bool err_colour_ = false;
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<StreamSink> sink = std::make_shared<StreamSink>();
  // std::less<> lets get() search by string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: threads may log during process end
  return *r;
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        unsigned thread_number, std::string_view target, std::string_view message, bool colour) {
  std::time_t secs = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char clock[16];
  // Takes 10 bytes: eight for the time, one for the space and one for the terminator.
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);

  std::string line(clock);
  if (colour) line += level_colour(level);
  line += '[';
  line += level_tag(level);
  line += ']';
  if (colour) line += "\033[0m";
  line += ' ';
  // At debug, thread 3 logging "ready" to Launcher gives "09:05:03 [DEBUG] (3) Launcher: ready";
  // at info it is "09:05:03 [INFO] ready".
  if (level == spdlog::level::debug) {
    line += '(' + std::to_string(thread_number) + ") ";
    line += target;
    line += ": ";
  }
  line += message;
  line += '\n';
  return line;
}

unsigned current_thread_number() {
  static std::atomic<unsigned> next{1};
  // Initialised once per thread, at its first call; later calls return the same number and leave
  // the counter alone.
  thread_local unsigned number = next.fetch_add(1);
  return number;
}

void install(std::FILE* out, std::FILE* err) { registry().sink->attach(out, err); }

spdlog::logger& get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    // A new spdlog logger starts at info, which would drop debug records; trace records are still
    // dropped.
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::trace);
    it = r.loggers.emplace(std::string(target), std::move(logger)).first;
  }
  // Entries are never removed or replaced, so the reference stays valid after the lock is
  // released.
  return *it->second;
}

}  // namespace launcher::logging
