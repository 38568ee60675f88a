/*
 * Compares SHA-256 digests of files and byte strings with published values and with the system's
 * sha256sum, then checks the errors for paths that hold no regular file. Every input lives in a
 * temporary folder made by the test itself.
 */
#include "shared/sha256_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/process_runner.hpp"

namespace launcher {
namespace {

using testing::run_process;
using testing::TempDir;
using testing::write_file;

TEST(Sha256File, KnownDigests) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "abc", "abc");
  auto empty = sha256_file_hex(dir / "empty");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*sha256_file_hex(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Hashing bytes in memory and hashing a file must agree, also for empty input.
  EXPECT_EQ(*sha256_bytes_hex(""), *empty);
  EXPECT_EQ(*sha256_bytes_hex("abc"), *sha256_file_hex(dir / "abc"));
}

TEST(Sha256File, FileOfSeveralBlocksMatchesSha256sum) {
  TempDir dir;
  std::string data;
  // 196625 bytes is 17 more than a multiple of 64, the SHA-256 block size, so the last block is
  // partial. The values repeat every 251 bytes, which does not line up with blocks, so a skipped
  // or reordered block changes the digest.
  for (int i = 0; i < 65536 * 3 + 17; ++i) data += static_cast<char>((i * 131) % 251);
  write_file(dir / "big.bin", data);
  auto out = run_process({"/usr/bin/sha256sum", (dir / "big.bin").string()});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto ours = sha256_file_hex(dir / "big.bin");
  ASSERT_TRUE(ours.ok()) << ours.error();
  // sha256sum prints 64 hex digits before the file name.
  EXPECT_EQ(*ours, out.out.substr(0, 64));
}

TEST(Sha256File, FolderAndMissingFileAreErrors) {
  TempDir dir;
  auto folder = sha256_file_hex(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  auto missing = sha256_file_hex(dir / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // A FIFO at the path neither blocks the open nor the read: it is refused at once.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = sha256_file_hex(dir / "fifo");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error(), "Invalid argument (os error 22)");
}

}  // namespace
}  // namespace launcher
