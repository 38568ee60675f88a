/*
 * Prepares a headless driver process for a benchmark and begins an update run in it. The folder
 * step writes two TOML files and returns the launch options, whose environment points the driver
 * at the first of them. Once a process is running with those options, the start step sends the
 * command and returns the event index from which the caller can look for a final event.
 */
#include "driver_session.hpp"

#include <thread>

#include "support/process_runner.hpp"
#include "support/release_builder.hpp"

namespace launcher::bench {

namespace fs = std::filesystem;

testing::DriverProcessOptions driver_in_folder(const fs::path& driver, const fs::path& work,
                                               const std::vector<std::string>& servers) {
  std::string bundle = "updater_version = \"1.0.29\"\nproject_name = \"Korvex Project (bench)\"\nsite_url = \"\"\n";
  bundle += "update_server_url = \"" + servers.front() + "\"\nmirrors = [";
  // The list must not be empty, since the first server is taken unconditionally. Servers a, b, c
  // give mirrors = ["b", "c"]; a single server gives [].
  for (size_t i = 1; i < servers.size(); ++i) bundle += (i > 1 ? ", \"" : "\"") + servers[i] + "\"";
  bundle += "]\nmanifest_public_key = \"" + testing::test_public_key_hex() + "\"\n";
  // These tables cover the first server too, numbered from 1. They come last because in TOML a key
  // after a table header would belong to that table.
  for (size_t i = 0; i < servers.size(); ++i) {
    bundle += "\n[[update_mirrors]]\nname = \"Server " + std::to_string(i + 1) + "\"\nurl = \"" + servers[i] + "\"\n";
  }
  testing::write_file(work / "bundle.toml", bundle);
  fs::create_directories(work / "game");
  testing::write_file(work / "config.toml",
                      "[updater]\nversion = \"1.0.0\"\n"
                      "[server]\nupdate_server_url = \"\"\nmirrors = []\nmanifest_public_key = \"\"\n"
                      "[game]\ngame_path = \"" + (work / "game").string() +
                          "\"\ncheck_on_start = false\nauto_start_game = false\ngame_exe = \"/bin/true\"\n"
                          "[network]\nproxy = \"\"\nconnect_timeout_sec = 5\nread_timeout_sec = 20\n"
                          "max_parallel_downloads = 4\ndns_override = \"\"\n");
  testing::DriverProcessOptions options;
  options.binary = driver;
  options.cwd = work;
  options.env_set = {{"HOME", (work / "home").string()},
                     {"HEADLESS_DRIVER_BUNDLE_FILE", (work / "bundle.toml").string()},
                     {"HEADLESS_DRIVER_BACKOFF_SCALE", "0.01"}};
  // Inherited XDG folders would take precedence over HOME, and inherited proxies could redirect
  // the measured traffic.
  options.env_unset = {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                       "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  return options;
}

bool is_final(const nlohmann::json& event) {
  const std::string name = event["event"];
  return name == "Done" || name == "Cancelled" || name == "Error" || name == "MirrorError";
}

std::optional<StartedRun> start_update_run(testing::DriverProcess& process, bool full_scan,
                                           std::chrono::milliseconds limit) {
  const nlohmann::json command = testing::driver_command("start_check", {{"full_scan", full_scan}});
  for (;;) {
    // Taken before sending, so a quick answer is not missed and an earlier run's UpdateRunning is
    // not matched. Each retry takes both afresh, leaving refused attempts out of the timing.
    StartedRun run{process.event_count(), testing::DriverProcess::Clock::now()};
    process.send(command);
    // The limit bounds each wait separately, not all retries together.
    auto answer = process.wait_for(
        [](const nlohmann::json& e) {
          return e["event"] == "UpdateRunning" ||
                 (e["event"] == "Log" && e["text"] == "__qvi18n:launcherUpdateRunning");
        },
        limit, run.from);
    if (!answer) return std::nullopt;
    if (process.events()[*answer]["event"] == "UpdateRunning") return run;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace launcher::bench
