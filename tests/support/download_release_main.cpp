// A headless update run for tests that need a whole engine in a process of its own (the test kills
// it at chosen moments, or lets it replace its own executable):
//
//   download_release <game folder> <update source> <per-user folder>
//
// Fetches the signed manifest of the source (test key) and downloads every file it lists into the
// game folder. Prints "done" and ends with 0 on success; prints the error and ends with 1 otherwise.
// Retries wait a tenth of the program's back-off. Log lines and installed files ("installed: path")
// go to standard error as they come.
//
// DOWNLOAD_RELEASE_STOP=<stage>:<path> (stage "flushed" or "renamed", path relative to the game
// folder) stops the run in the install round that holds that file, after the round's flushes or
// after its renames: it prints "round: <target>" for every file of the round, then "stopped", and
// waits there until it is killed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/executable_path.hpp"
#include "support/release_builder.hpp"
#include "support/run_awaitable.hpp"
#include "support/update_context_fixture.hpp"
#include "user/patcher/download_queue.hpp"
#include "user/patcher/manifest_fetch.hpp"

namespace {

// Stops the run for good in the round that holds `file` (see the header), at the stage `stop` names.
void stop_in_round(std::string_view stop, const std::filesystem::path& game, launcher::InstallRoundSteps& steps) {
  const size_t colon = stop.find(':');
  const std::string stage(stop.substr(0, colon));
  const std::filesystem::path file = (game / std::string(stop.substr(colon + 1))).lexically_normal();
  auto hold = [file](const std::vector<std::filesystem::path>& targets) {
    if (std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.lexically_normal() == file; }) ==
        targets.end()) {
      return;
    }
    for (const auto& target : targets) std::fprintf(stderr, "round: %s\n", target.c_str());
    std::fprintf(stderr, "stopped\n");
    std::fflush(stderr);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };
  if (stage == "flushed") steps.after_flushes = hold;
  if (stage == "renamed") steps.after_renames = hold;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace launcher;
  if (argc != 4) {
    std::fprintf(stderr, "usage: download_release <game folder> <update source> <per-user folder>\n");
    return 2;
  }
  platform::capture_executable_path();
  testing::ContextFixture fixture(argv[1], argv[2], argv[3]);
  fixture.context->config.server.manifest_public_key = testing::test_public_key_hex();
  fixture.context->backoff = BackoffTiming{0.1, {}};

  // The log lines go to standard error as they come, so a run that is killed shows how far it got.
  std::atomic<bool> finished{false};
  std::thread printer([&] {
    for (;;) {
      const bool last = finished.load();
      for (const auto& event : fixture.channel.second.drain()) {
        if (const auto* log = event.get_if<UiEvent::Log>()) std::fprintf(stderr, "log: %s\n", log->text.c_str());
        if (const auto* file = event.get_if<UiEvent::FileDone>()) {
          std::fprintf(stderr, "installed: %s\n", file->path.c_str());
        }
      }
      std::fflush(stderr);
      if (last) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto stop_printer = [&] {
    finished = true;
    printer.join();
  };

  auto manifest = testing::run_awaitable(fixture.runtime.io(), fetch_manifest(*fixture.context));
  if (!manifest.ok()) {
    stop_printer();
    std::fprintf(stderr, "manifest: %s\n", manifest.error().c_str());
    return 1;
  }
  std::vector<FileEntry> files = manifest->files;
  DownloadQueueOptions options;
  if (const char* stop = std::getenv("DOWNLOAD_RELEASE_STOP")) stop_in_round(stop, argv[1], options.install_round_steps);
  Status downloaded = testing::run_awaitable(
      fixture.runtime.io(), download_files(std::move(files), fixture.context, *manifest, std::move(options)));
  stop_printer();
  if (!downloaded.ok()) {
    std::fprintf(stderr, "download: %s\n", downloaded.error().c_str());
    return 1;
  }
  std::printf("done\n");
  return 0;
}
