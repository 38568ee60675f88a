#pragma once
// The headless driver as the benchmarks run it: a work folder with the launcher's files for a list
// of update servers, and the start of an update run the way the page asks for one.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/headless_driver_process.hpp"

namespace launcher::bench {

// Writes <work>/bundle.toml (the servers, the first one the update server, with the tests'
// manifest key), <work>/config.toml (the game folder <work>/game, the program's default network
// settings) and makes the game folder; returns how to start `driver` there, its per-user folders
// below <work>/home.
testing::DriverProcessOptions driver_in_folder(const std::filesystem::path& driver, const std::filesystem::path& work,
                                               const std::vector<std::string>& servers);

// A final event of an update run: Done, Cancelled, Error or MirrorError.
bool is_final(const nlohmann::json& event);

// Sends start_check until the driver answers with UpdateRunning (a job that is still ending
// answers "already running": it asks again, as a player would). The index the run's events start
// at and when the accepted command was sent; nothing when no answer came within `limit`.
struct StartedRun {
  size_t from = 0;
  testing::DriverProcess::Clock::time_point sent;
};
std::optional<StartedRun> start_update_run(testing::DriverProcess& process, bool full_scan,
                                           std::chrono::milliseconds limit);

}  // namespace launcher::bench
