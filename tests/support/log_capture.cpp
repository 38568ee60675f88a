/*
 * Hangs one shared in-memory sink on the loggers of the named targets for the lifetime of a
 * capture object and hands out copies of what arrived. The base class holds its mutex while it
 * calls sink_it_, and the sink's records() takes the same mutex.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "user/runtime/logging.hpp"

namespace launcher::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  // The message's views are valid only during this call, so the name and the text are copied into
  // strings.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

LogCapture::LogCapture(std::vector<std::string> targets)
    : targets_(std::move(targets)), sink_(std::make_shared<Sink>()) {
  for (const auto& t : targets_) logging::get(t).sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  for (const auto& t : targets_) {
    auto& sinks = logging::get(t).sinks();
    // Matched by pointer, so other sinks on the logger stay, and a target listed twice is cleared
    // completely.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
}

std::vector<LogRecord> LogCapture::records() const { return sink_->records(); }

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto& r : records()) out.push_back(r.message);
  return out;
}

}  // namespace launcher::testing
