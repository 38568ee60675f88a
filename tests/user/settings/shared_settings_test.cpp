/*
 * Checks the settings value shared between threads and its link to the file on disk. An update
 * runs the caller's function, saves the result and only then changes the live value, so a failed
 * save leaves that value alone. On success it returns the value from before the change. The last
 * test runs two writers and a file reader together to show that neither changes nor whole records
 * are lost.
 */
#include "user/settings/shared_settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/env_map.hpp"
#include "support/printers.hpp"
#include "support/process_runner.hpp"

namespace launcher {
namespace {

using testing::env_from;
using testing::read_file;
using testing::TempDir;

namespace fs = std::filesystem;

TEST(SharedSettings, WriterStoresItsOwnValuesAfterTheSave) {
  TempDir dir;
  auto env = env_from({{"APPDATA", dir.path().string()}});
  const fs::path file = dir / "KorvexLauncher" / "launcher_settings.toml";
  SharedSettings shared({4, true, "ru", "https://a.example"}, env);

  auto before = shared.update([](LauncherSettings& s) {
    s.max_parallel_downloads = 25;
    s.language = "es";
  });
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_EQ(*before, (LauncherSettings{4, true, "ru", "https://a.example"}));
  // The file holds the normal form; the live value the writer's own values.
  EXPECT_EQ(*read_launcher_settings_file(file), (LauncherSettings{20, true, "en", "https://a.example"}));
  // File and live value differ on purpose after this update: 25 and es stay live, while the file
  // holds the clamped 20 and the fallback en.
  EXPECT_EQ(shared.snapshot(), (LauncherSettings{25, true, "es", "https://a.example"}));
  EXPECT_EQ(shared.read([](const LauncherSettings& s) { return s.language; }), "es");
}

TEST(SharedSettings, FailedSaveLeavesTheValueAsItWas) {
  TempDir dir;
  const fs::path before_cwd = fs::current_path();
  fs::current_path(dir.path());
  // Without any folder in the environment the save has no path and must fail, which is the
  // simplest way to reach the error branch of update.
  SharedSettings shared({4, true, "ru", ""}, env_from({}));
  auto result = shared.update([](LauncherSettings& s) { s.preferred_update_server_url = "https://b.example"; });
  fs::current_path(before_cwd);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Не удалось определить путь для настроек");
  EXPECT_EQ(shared.snapshot(), (LauncherSettings{4, true, "ru", ""}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The page's settings form and the controller save at the same time, while someone reads the
// file: every read sees a whole record, and at the end the file holds both writers' last values.
TEST(SharedSettings, ConcurrentWritersNeverLoseEachOthersChange) {
  TempDir dir;
  auto env = env_from({{"APPDATA", dir.path().string()}});
  const fs::path file = dir / "KorvexLauncher" / "launcher_settings.toml";
  SharedSettings shared({4, true, "ru", ""}, env);
  // An update that changes nothing still writes the file. Without it the reader could start before
  // the first save and count a missing file as a failure.
  ASSERT_TRUE(shared.update([](LauncherSettings&) {}).ok());

  constexpr int ROUNDS = 150;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  // Needs no lock: only the reader thread writes it, and the main thread looks at it after joining
  // that thread.
  std::string bad_read;

  std::thread reader([&] {
    while (!done.load()) {
      auto r = read_launcher_settings_file(file);
      if (!r.ok() && failures.fetch_add(1) == 0) bad_read = r.error() + " in:\n" + read_file(file);
      reads.fetch_add(1);
    }
  });
  std::thread form([&] {
    for (int i = 1; i <= ROUNDS; ++i) {
      auto r = shared.update([i](LauncherSettings& s) {
        // The values stay within 1 to 20, and the languages are ones the settings keep.
        // Normalising therefore changes nothing, and file and live value can be compared with the
        // same record at the end.
        s.max_parallel_downloads = static_cast<uint64_t>(i % 20 + 1);
        s.cache_in_appdata = i % 2 == 0;
        s.language = i % 3 == 0 ? "uk" : "ru";
      });
      if (!r.ok()) failures.fetch_add(1);
    }
  });
  std::thread controller([&] {
    for (int i = 1; i <= ROUNDS; ++i) {
      // This writer touches only the URL and the form only the other three fields. A writer
      // working from a stale copy would bring back the other's older values.
      auto r = shared.update(
          [i](LauncherSettings& s) { s.preferred_update_server_url = "https://m" + std::to_string(i) + ".example"; });
      if (!r.ok()) failures.fetch_add(1);
    }
  });
  form.join();
  controller.join();
  // Set only after both writers are joined, so the reader keeps going for as long as saves can
  // happen.
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0) << bad_read;
  // Guards against a pass in which the reader never ran and so saw nothing.
  EXPECT_GT(reads.load(), 0);
  const LauncherSettings last{ROUNDS % 20 + 1, ROUNDS % 2 == 0, ROUNDS % 3 == 0 ? "uk" : "ru",
                              "https://m" + std::to_string(ROUNDS) + ".example"};
  auto in_file = read_launcher_settings_file(file);
  ASSERT_TRUE(in_file.ok()) << in_file.error();
  EXPECT_EQ(*in_file, last);
  EXPECT_EQ(shared.snapshot(), last);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace launcher
