/*
 * Checks flushing a whole file system at three levels: the decision drawn from a kernel release
 * string, a real open and flush on a temporary folder, and the system's count of unwritten bytes.
 * The real flush is skipped where open() gives no value.
 */
#include "platform/file_system_flush.hpp"

#include <gtest/gtest.h>

#include "platform/file_metadata.hpp"
#include "support/process_runner.hpp"

namespace launcher::platform {
namespace {

TEST(FileSystemFlush, KernelReleasesFrom58ReportFlushErrors) {
  // Major and minor must be compared as numbers: as text "5.10" sorts before "5.8". A major above
  // 5 passes with any minor, so "10.0" reports, while a string without both numbers, such as "5",
  // counts as not reporting.
  struct Case {
    const char* release;
    bool reports;
  } cases[] = {{"6.1.0-18-amd64", true}, {"5.8.0", true},  {"5.10.102.1-microsoft-standard-WSL2", true},
               {"5.7.19", false},        {"4.19.0", false}, {"10.0", true},
               {"", false},              {"abc", false},   {"5", false}};
  for (const auto& c : cases) EXPECT_EQ(kernel_release_reports_flush_errors(c.release), c.reports) << c.release;
}

// Where it can be used (this machine's temporary folder is on a local file system), it flushes and
// names the folder's device.
TEST(FileSystemFlush, FlushesTheFileSystemOfAFolder) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "bytes");
  auto flush = FileSystemFlush::open(dir.path());
  if (!flush) GTEST_SKIP() << "the temporary folder's file system reports no errors through one flush";
  auto metadata = read_file_metadata(dir / "file");
  ASSERT_TRUE(metadata.ok());
  EXPECT_EQ(flush->device(), metadata->device);
  EXPECT_TRUE(flush->flush().ok());
  EXPECT_FALSE(FileSystemFlush::open(dir / "missing").has_value());
}

TEST(FileSystemFlush, TheSystemTellsItsUnwrittenBytes) { EXPECT_TRUE(unwritten_system_bytes().has_value()); }

}  // namespace
}  // namespace launcher::platform
