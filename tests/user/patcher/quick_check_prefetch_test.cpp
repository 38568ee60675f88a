#include "user/patcher/quick_check_prefetch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/thread_pool.hpp>

#include "support/process_runner.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A folder renamed during a quick check, and an empty one made in its place: every file the check
// reads itself after the move is missing (to be downloaded), not found in the folder that was moved
// away, at whatever point of a 200-file folder the move comes.
TEST(QuickCheckPrefetch, AFolderMovedAwayDuringTheCheckIsSeenAtTheNextFile) {
  asio::thread_pool pool(1);
  for (size_t moved_at : {size_t{0}, size_t{1}, size_t{100}, size_t{199}}) {
    SCOPED_TRACE(moved_at);
    TempDir dir;
    std::vector<FileEntry> files;
    for (int i = 0; i < 200; ++i) {
      FileEntry entry;
      entry.path = "data/f" + std::to_string(i) + ".pak";
      entry.size = 1;
      files.push_back(entry);
      write_file(dir / "game" / "data" / ("f" + std::to_string(i) + ".pak"), "x");
    }
    // No helpers: the check reads each file itself at its turn.
    QuickCheckPrefetch prefetch(files, (dir / "game").string(), 0, pool);
    platform::FolderFiles own;
    for (size_t i = 0; i < files.size(); ++i) {
      if (i == moved_at) {
        fs::rename(dir / "game" / "data", dir / "game" / "data.old");
        fs::create_directory(dir / "game" / "data");
      }
      const PrefetchedFile seen = prefetch.take(i, own);
      EXPECT_EQ(seen.readable, i < moved_at) << files[i].path;
    }
  }
}

}  // namespace
}  // namespace launcher
