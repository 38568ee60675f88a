// A headless update run for tests that need a whole engine in a process of its own (the test kills
// it at chosen moments, or lets it replace its own executable):
//
//   download_release <game folder> <update source> <per-user folder>
//
// Fetches the signed manifest of the source (test key) and downloads every file it lists into the
// game folder. Prints "done" and ends with 0 on success; prints the error and ends with 1 otherwise.
// Retries wait a tenth of the program's back-off.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/executable_path.hpp"
#include "support/release_builder.hpp"
#include "support/run_awaitable.hpp"
#include "support/update_context_fixture.hpp"
#include "user/patcher/download_queue.hpp"
#include "user/patcher/manifest_fetch.hpp"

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
  Status downloaded =
      testing::run_awaitable(fixture.runtime.io(), download_files(std::move(files), fixture.context, *manifest));
  stop_printer();
  if (!downloaded.ok()) {
    std::fprintf(stderr, "download: %s\n", downloaded.error().c_str());
    return 1;
  }
  std::printf("done\n");
  return 0;
}
