// Driver of bench/cancel_bench.sh: how long a player's cancel of a first install takes to end the
// run, through the headless driver (optionally run under another program, e.g. strace making every
// flush slower).
//
//   bench_cancel run <headless driver> <work dir> <update source> <manifest.json> <after files> [wrapper...]
//       makes a fresh <work dir> (game folder <work dir>/game) and starts the driver there, run by
//       the wrapper program and its arguments when given; starts a quick check of the empty game
//       folder (a first install), sends cancel_update once <after files> files are in and waits
//       for the Cancelled event; then starts a second run, lets it end and checks the game folder
//       against <manifest.json> (every file there with its size and BLAKE3 digest, nothing else).
//       Prints one line of "key value" pairs:
//         cancel_to_end_ms    from the cancel command to the Cancelled event's arrival
//         done_at_cancel      files in when the cancel was sent
//         done_after_cancel   files that were still finished after it
//         rows_at_cancel      rows the window's active-file list had when the cancel was sent
//         second_run_seconds  the second run, from its command to its Done
//         intact              1 when the game folder is what the manifest says, else 0
//       and on standard error what differs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "driver_session.hpp"
#include "shared/blake3_digest.hpp"
#include "shared/json_value.hpp"
#include "support/headless_driver_process.hpp"
#include "support/process_runner.hpp"

namespace {

using namespace launcher;
namespace fs = std::filesystem;
using Clock = testing::DriverProcess::Clock;
using std::chrono::milliseconds;

int usage() {
  std::fprintf(stderr,
               "usage: bench_cancel run <headless driver> <work dir> <update source> <manifest.json> <after files> "
               "[wrapper...]\n");
  return 2;
}

bool named(const nlohmann::json& event, const char* name) { return event["event"] == name; }

// How far a run got at an event index: files in, and the rows of the active-file list (a file is
// listed from its FileStarted to its FileDone).
struct RunState {
  size_t done = 0;
  size_t rows = 0;
};
RunState state_at(const std::vector<nlohmann::json>& events, size_t from, size_t end) {
  std::set<std::string> rows;
  RunState state;
  for (size_t i = from; i < end && i < events.size(); ++i) {
    if (named(events[i], "FileStarted")) rows.insert(events[i]["path"].get<std::string>());
    if (named(events[i], "FileDone")) {
      rows.erase(events[i]["path"].get<std::string>());
      ++state.done;
    }
  }
  state.rows = rows.size();
  return state;
}

// Compares the game folder with the manifest; prints each difference (the first few) to standard
// error and returns whether there was none.
bool folder_matches(const fs::path& game, const fs::path& manifest_file) {
  auto manifest = parse_json_value(testing::read_file(manifest_file));
  if (!manifest || !manifest->contains("files")) {
    std::fprintf(stderr, "cannot read %s\n", manifest_file.c_str());
    return false;
  }
  size_t differences = 0;
  auto differs = [&](const std::string& what) {
    if (++differences <= 10) std::fprintf(stderr, "game folder: %s\n", what.c_str());
  };
  std::set<fs::path> listed;
  for (const auto& file : (*manifest)["files"]) {
    const fs::path path = (game / file["path"].get<std::string>()).lexically_normal();
    listed.insert(path);
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) {
      differs("missing " + path.string());
      continue;
    }
    if (size != file["size"].get<uint64_t>()) {
      differs("wrong size " + path.string());
      continue;
    }
    auto digest = blake3_file_hex(path);
    if (!digest.ok() || digest.value() != file["blake3"].get<std::string>()) differs("wrong content " + path.string());
  }
  for (const auto& entry : fs::recursive_directory_iterator(game)) {
    if (!entry.is_directory() && !listed.contains(entry.path().lexically_normal())) {
      differs("not in the manifest " + entry.path().string());
    }
  }
  if (differences > 10) std::fprintf(stderr, "game folder: %zu differences in all\n", differences);
  return differences == 0;
}

int run(const fs::path& driver, const fs::path& work, const std::string& source, const fs::path& manifest_file,
        size_t after_files, std::vector<std::string> wrapper) {
  fs::remove_all(work);
  fs::create_directories(work);
  testing::DriverProcessOptions options = bench::driver_in_folder(driver, work, {source});
  options.wrapper = std::move(wrapper);
  testing::DriverProcess process(options);
  const auto limit = std::chrono::minutes(10);
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s\nlast events:\n", what);
    const auto events = process.events();
    for (size_t i = events.size() > 20 ? events.size() - 20 : 0; i < events.size(); ++i) {
      std::fprintf(stderr, "  %s\n", events[i].dump().c_str());
    }
    std::fprintf(stderr, "log:\n%s\n", process.log().c_str());
    return 1;
  };
  if (!process.wait_for_event("MirrorState", limit)) return fail("the driver did not start");

  // The first install, cancelled once the first files are in.
  const auto first = bench::start_update_run(process, false, limit);
  if (!first) return fail("no answer to the first check");
  size_t seen = 0;
  const auto enough = process.wait_for(
      [&](const nlohmann::json& e) { return bench::is_final(e) || (named(e, "FileDone") && ++seen >= after_files); }, limit,
      first->from);
  if (!enough) return fail("the first files did not come");
  if (bench::is_final(process.events()[*enough])) return fail("the run ended before the cancel");
  const size_t at_cancel = process.event_count();
  const Clock::time_point cancel_sent = Clock::now();
  process.send(testing::driver_command("cancel_update"));
  const auto ended = process.wait_for(bench::is_final, limit, first->from);
  if (!ended) return fail("the cancelled run did not end");
  const auto events = process.events();
  if (!named(events[*ended], "Cancelled")) return fail("the cancelled run ended otherwise");
  const double cancel_ms = std::chrono::duration<double, std::milli>(process.event_times()[*ended] - cancel_sent).count();
  const RunState before = state_at(events, first->from, at_cancel);
  const RunState all = state_at(events, first->from, *ended);
  (void)process.wait_for([](const nlohmann::json& e) { return named(e, "UpdateRunning") && !e["running"]; },
                         std::chrono::seconds(20), *ended);

  // The second run finishes the install.
  const auto second = bench::start_update_run(process, false, limit);
  if (!second) return fail("no answer to the second check");
  const auto second_end = process.wait_for(bench::is_final, limit, second->from);
  if (!second_end) return fail("the second run did not end");
  if (!named(process.events()[*second_end], "Done")) return fail("the second run did not finish");
  const double second_seconds =
      std::chrono::duration<double>(process.event_times()[*second_end] - second->sent).count();
  process.send(testing::driver_command("exit"));
  if (process.finish() != 0) return fail("the driver did not end well");

  const bool intact = folder_matches(work / "game", manifest_file);
  std::printf(
      "cancel_to_end_ms %.3f done_at_cancel %zu done_after_cancel %zu rows_at_cancel %zu second_run_seconds %.3f "
      "intact %d\n",
      cancel_ms, before.done, all.done - before.done, before.rows, second_seconds, intact ? 1 : 0);
  return intact ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 6 && args[0] == "run") {
    return run(args[1], args[2], args[3], args[4], std::stoul(args[5]),
               std::vector<std::string>(args.begin() + 6, args.end()));
  }
  return usage();
}
