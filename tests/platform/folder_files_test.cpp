#include "platform/folder_files.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shared/os_error.hpp"
#include "support/process_runner.hpp"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string name_of(int i) { return "f" + std::to_string(i) + ".pak"; }

// A folder moved away (and an empty one made in its place) after its files were looked at through
// a kept handle: when the lookups come back to it from another folder, its files are looked at where
// the path leads now, not in the folder that was moved.
TEST(FolderFiles, AFolderMovedAwayIsSeenWhenTheLookupsComeBackToIt) {
  TempDir dir;
  for (const char* folder : {"maps", "sounds"}) {
    for (int i = 0; i < 3; ++i) write_file(dir / folder / name_of(i), "x");
  }
  FolderFiles files;
  ASSERT_TRUE(files.metadata((dir / "maps" / name_of(0)).string()).ok());
  ASSERT_TRUE(files.metadata((dir / "sounds" / name_of(0)).string()).ok());
  fs::rename(dir / "maps", dir / "maps.old");
  fs::create_directory(dir / "maps");
  auto moved = files.metadata((dir / "maps" / name_of(1)).string());
  ASSERT_FALSE(moved.ok()) << "found in the folder that was moved away";
  EXPECT_EQ(moved.error(), os_error_text(ENOENT));
  // The folder made in its place is the one looked at from now on.
  write_file(dir / "maps" / name_of(2), "new");
  auto made = files.metadata((dir / "maps" / name_of(2)).string());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->length, 3u);
  // A file read after the folder went away entirely: as the path says.
  fs::rename(dir / "sounds", dir / "sounds.old");
  (void)files.metadata((dir / "maps" / name_of(2)).string());
  EXPECT_FALSE(files.metadata((dir / "sounds" / name_of(1)).string()).ok());
}

// Within one folder's files a kept handle is checked again after recheck(): at any point of a
// 200-file folder, a move is seen by every lookup that follows it.
TEST(FolderFiles, AFolderMovedAwayIsSeenAfterARecheck) {
  for (int moved_at : {0, 1, 100, 199}) {
    SCOPED_TRACE(moved_at);
    TempDir dir;
    for (int i = 0; i < 200; ++i) write_file(dir / "data" / name_of(i), "x");
    FolderFiles files;
    for (int i = 0; i < 200; ++i) {
      if (i == moved_at) {
        fs::rename(dir / "data", dir / "data.old");
        fs::create_directory(dir / "data");
      }
      files.recheck();
      auto found = files.metadata((dir / "data" / name_of(i)).string());
      EXPECT_EQ(found.ok(), i < moved_at) << name_of(i);
      std::string read;
      if (i < moved_at) continue;
      FileMetadata before;
      before.regular_file = true;
      before.length = 1;
      Status status = files.read_blocks((dir / "data" / name_of(i)).string(), before,
                                        [&](const unsigned char* d, size_t n) { read.append(reinterpret_cast<const char*>(d), n); });
      EXPECT_FALSE(status.ok()) << name_of(i) << " read from the folder that was moved away";
    }
  }
}

}  // namespace
}  // namespace launcher::platform
