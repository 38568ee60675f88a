// Driver of bench/pump_bench.sh: records the window events of real update runs through the headless
// driver and replays them through the window's event pump into a page view that only counts.
//
//   bench_pump release <root> <server url> <files> <max KiB> [<game folder>]
//       writes a signed classic release of <files> files (1 byte to <max KiB> KiB, zstd forms)
//       below <root>/game for the server address <server url>; with <game folder>, the same files
//       there too (an installed, up-to-date game).
//   bench_pump record <headless driver> <work dir> <server urls> <full|quick> <warm-up runs> <out.jsonl>
//       runs the driver in <work dir> against the comma-separated servers (the game folder is
//       <work dir>/game), makes <warm-up runs> checks first, then records the events of one more
//       run: one JSON object a line, the event with "at_us", its arrival in microseconds after
//       the command that started the run.
//   bench_pump replay <in.jsonl>...
//       sends each recording's events into a window channel at their recorded times while the
//       main thread ticks every 50 ms and pumps, once with the window's pump and once with a
//       pump that takes at most 64 events a tick and evaluates one patch per event; prints the
//       lag between the last event and the page's final state, the main thread's longest tick,
//       the script calls per tick and the calls and bytes per second, and checks that both pumps
//       leave the page in the same state. Then the same with the whole recording queued at once.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver_session.hpp"
#include "shared/json_value.hpp"
#include "support/headless_driver_process.hpp"
#include "support/process_runner.hpp"
#include "support/release_builder.hpp"
#include "user/channels/ui_event_json.hpp"
#include "user/window/event_pump.hpp"
#include "user/window/page_model.hpp"
#include "user/window/ui_patch.hpp"

namespace {

using namespace launcher;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::microseconds;
using std::chrono::milliseconds;

int usage() {
  std::fprintf(stderr,
               "usage: bench_pump release <root> <server url> <files> <max KiB> [<game folder>]\n"
               "       bench_pump record <headless driver> <work dir> <server urls> <full|quick> <warm-up runs> "
               "<out.jsonl>\n"
               "       bench_pump replay <in.jsonl>...\n");
  return 2;
}

int write_release(const fs::path& root, const std::string& server_url, size_t count, size_t max_kib,
                  const fs::path& game) {
  std::mt19937_64 rng(20261216);
  std::vector<testing::ReleaseFile> files;
  files.reserve(count);
  uint64_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = 1 + rng() % (max_kib * 1024);
    std::string content(size, '\0');
    // Half random, half repeated: zstd takes it to about two thirds.
    for (size_t k = 0; k < size; ++k) content[k] = static_cast<char>(k % 2 ? rng() & 0xff : 'k');
    char name[64];
    std::snprintf(name, sizeof name, "data\\d%03zu\\file%06zu.bin", i / 500, i);
    files.push_back({name, std::move(content)});
    bytes += size;
  }
  testing::ReleaseOptions options;
  options.server_url = server_url;
  testing::write_classic_release(root, files, options);
  if (!game.empty()) {
    for (const auto& f : files) {
      std::string rel = f.path;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      testing::write_file(game / rel, f.content);
    }
  }
  std::printf("release: %zu files, %.1f MiB\n", count, static_cast<double>(bytes) / (1 << 20));
  return 0;
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(',', start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

int record_runs(const fs::path& driver, const fs::path& work, const std::string& servers_text, bool full, int warmups,
           const fs::path& out) {
  const auto servers = split_commas(servers_text);
  if (servers.empty()) return usage();
  const testing::DriverProcessOptions options = bench::driver_in_folder(driver, work, servers);
  testing::DriverProcess process(options);
  const auto limit = std::chrono::minutes(10);
  if (!process.wait_for_event("MirrorState", limit)) {
    std::fprintf(stderr, "the driver did not start:\n%s\n", process.log().c_str());
    return 1;
  }
  size_t from = 0;
  Clock::time_point started;
  for (int run = 0; run <= warmups; ++run) {
    const auto begun = bench::start_update_run(process, full, limit);
    if (!begun) {
      std::fprintf(stderr, "no answer to the check:\n%s\n", process.transcript().c_str());
      return 1;
    }
    from = begun->from;
    started = begun->sent;
    if (!process.wait_for(bench::is_final, limit, from)) {
      std::fprintf(stderr, "the run did not end:\n%s\n", process.log().c_str());
      return 1;
    }
  }
  // The driver sends UpdateRunning false after the final event.
  (void)process.wait_for([](const nlohmann::json& e) { return e["event"] == "UpdateRunning" && !e["running"]; },
                         std::chrono::seconds(5), from + 1);
  std::this_thread::sleep_for(milliseconds(200));
  const auto events = process.events();
  const auto times = process.event_times();
  process.send(testing::driver_command("exit"));
  (void)process.finish();
  std::ofstream file(out, std::ios::binary);
  size_t written = 0;
  for (size_t i = from; i < events.size(); ++i) {
    nlohmann::json line = events[i];
    line["at_us"] = std::chrono::duration_cast<microseconds>(times[i] - started).count();
    file << dump_json(line).value() << "\n";
    ++written;
  }
  std::printf("recorded %zu events in %s\n", written, out.c_str());
  return file ? 0 : 1;
}

struct Recorded {
  UiEvent event;
  microseconds at;
};

std::vector<Recorded> load(const fs::path& path) {
  std::vector<Recorded> out;
  std::ifstream file(path, std::ios::binary);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    auto value = parse_json_value(line);
    if (!value) throw std::runtime_error(path.string() + ": " + value.error());
    auto event = ui_event_from_json(*value);
    if (!event) throw std::runtime_error(path.string() + ": " + event.error());
    out.push_back({std::move(*event), microseconds((*value)["at_us"].get<int64_t>())});
  }
  return out;
}

// Counts what reaches the page; keeps the scripts to check the page's state after the run.
class CountingPageView : public PageView {
 public:
  void evaluate(const std::string& script) override {
    ++calls;
    bytes += script.size();
    scripts.push_back(script);
  }
  size_t calls = 0;
  size_t bytes = 0;
  std::vector<std::string> scripts;
};

// The pump as first drawn: at most 64 events a tick, one evaluation per patch, the list after.
size_t pump_64_per_tick(GuiState& state, UiEventReceiver& events) {
  size_t taken = 0;
  for (; taken < 64; ++taken) {
    auto event = events.try_receive();
    if (!event) break;
    if (auto script = ui_event_to_patch(std::move(*event), state.ui_language, state)) state.evaluate(*script);
  }
  if (state.active_files_dirty) {
    state.evaluate(patch_script(active_files_patch(state)));
    state.active_files_dirty = false;
  }
  return taken;
}

size_t pump_merged(GuiState& state, UiEventReceiver& events) { return pump_ui_events(state, events).events; }

struct Figures {
  double lag_ms = 0;           // last event sent -> the end of the tick that showed it
  double longest_tick_ms = 0;  // the longest pump call
  size_t max_calls_per_tick = 0;
  size_t calls = 0;
  size_t bytes = 0;
  size_t ticks = 0;
  double seconds = 0;  // from the first tick to the final state
  testing::PageModel page;
};

Figures replay(const std::vector<Recorded>& recording, bool burst, size_t (*pump)(GuiState&, UiEventReceiver&)) {
  auto channel = make_ui_event_channel();
  UiEventSender sender = channel.first;
  UiEventReceiver& receiver = channel.second;
  CountingPageView view;
  GuiState state;
  state.webview = &view;
  state.ui_language = "ru";
  Figures f;
  const auto start = Clock::now();
  // Written before the last event is sent, so the pump that takes that event sees it.
  std::atomic<int64_t> last_sent_ns{0};
  auto send_all = [&] {
    for (size_t i = 0; i < recording.size(); ++i) {
      if (!burst) std::this_thread::sleep_until(start + recording[i].at);
      if (i + 1 == recording.size()) {
        last_sent_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      }
      sender.send(recording[i].event);
    }
  };
  std::thread producer;
  if (burst) {
    send_all();
  } else {
    producer = std::thread(send_all);
  }
  size_t taken = 0;
  auto next_tick = start;
  while (taken < recording.size()) {
    next_tick += milliseconds(50);
    std::this_thread::sleep_until(next_tick);
    const size_t before = view.calls;
    const auto t0 = Clock::now();
    taken += pump(state, receiver);
    const auto t1 = Clock::now();
    ++f.ticks;
    f.longest_tick_ms = std::max(f.longest_tick_ms, duration<double, std::milli>(t1 - t0).count());
    f.max_calls_per_tick = std::max(f.max_calls_per_tick, view.calls - before);
    if (taken == recording.size()) {
      const Clock::time_point last_sent{Clock::duration(last_sent_ns.load(std::memory_order_relaxed))};
      f.lag_ms = duration<double, std::milli>(t1 - last_sent).count();
      f.seconds = duration<double>(t1 - start).count();
    }
  }
  if (producer.joinable()) producer.join();
  f.calls = view.calls;
  f.bytes = view.bytes;
  for (const auto& s : view.scripts) f.page.apply_script(s);
  return f;
}

void print(const char* label, const Figures& f, double run_seconds) {
  const double per_second = std::max(run_seconds, f.seconds);
  std::printf("  %-26s lag %8.1f ms  longest tick %6.2f ms  calls/tick max %4zu  ticks %5zu  "
              "calls %7zu (%8.1f/s)  bytes %10zu (%9.0f/s)\n",
              label, f.lag_ms, f.longest_tick_ms, f.max_calls_per_tick, f.ticks, f.calls,
              static_cast<double>(f.calls) / per_second, f.bytes, static_cast<double>(f.bytes) / per_second);
}

int replay_files(const std::vector<std::string>& files) {
  int status = 0;
  for (const auto& file : files) {
    const auto recording = load(file);
    if (recording.empty()) continue;
    const double run_seconds = duration<double>(recording.back().at - recording.front().at).count();
    std::printf("%s: %zu events over %.2f s\n", fs::path(file).filename().c_str(), recording.size(), run_seconds);
    const Figures merged = replay(recording, false, pump_merged);
    print("merged pump, live", merged, run_seconds);
    const Figures per_event = replay(recording, false, pump_64_per_tick);
    print("64 a tick, live", per_event, run_seconds);
    const Figures merged_burst = replay(recording, true, pump_merged);
    print("merged pump, all queued", merged_burst, 0);
    const Figures per_event_burst = replay(recording, true, pump_64_per_tick);
    print("64 a tick, all queued", per_event_burst, 0);
    const bool same = merged.page == per_event.page && merged_burst.page == per_event.page &&
                      per_event_burst.page == per_event.page;
    std::printf("  same final page state: %s\n", same ? "yes" : "NO");
    std::printf("  goals (merged, live): final state within 200 ms: %s; longest tick <= 16 ms: %s; "
                "at most one script call a tick: %s\n",
                merged.lag_ms <= 200 ? "met" : "MISSED", merged.longest_tick_ms <= 16 ? "met" : "MISSED",
                merged.max_calls_per_tick <= 1 ? "met" : "MISSED");
    if (!same) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  try {
    if (args[0] == "release" && (args.size() == 5 || args.size() == 6)) {
      return write_release(args[1], args[2], std::stoul(args[3]), std::stoul(args[4]),
                           args.size() == 6 ? fs::path(args[5]) : fs::path());
    }
    if (args[0] == "record" && args.size() == 7) {
      return record_runs(args[1], args[2], args[3], args[4] == "full", std::stoi(args[5]), args[6]);
    }
    if (args[0] == "replay" && args.size() >= 2) return replay_files({args.begin() + 1, args.end()});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return usage();
}
