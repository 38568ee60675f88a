#include "shared/blake3_digest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/process_runner.hpp"

namespace launcher {
namespace {

using testing::TempDir;
using testing::write_file;

// The input pattern of the official BLAKE3 test vectors: byte i is i mod 251.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

struct Vector {
  size_t length;
  const char* hex;
};
// Checked against b3sum; 65,536 and 65,537 straddle the block size of the file reader's
// ancestors, 3 MiB + 7 spans several read blocks.
constexpr Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {65536, "68d647e619a930e7b1082f74f334b0c65a315725569bdc123f0ee11881717bfe"},
    {65537, "7c99f9840a73dfcb6e5bfe4ff6d1558acab7e015640790c26411818bdbe17eca"},
    {3 * 1024 * 1024 + 7, "8f3f67e881a256c8a2cc45cce1a0b500a1dd0500623fe5363fe7f77518267c5a"},
};

TEST(Blake3Digest, InMemoryMatchesKnownVectors) {
  EXPECT_EQ(blake3_hex("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  for (const auto& v : kVectors) EXPECT_EQ(blake3_hex(pattern(v.length)), v.hex) << v.length;
}

TEST(Blake3Digest, FileDigestEqualsInMemoryDigest) {
  TempDir dir;
  for (const auto& v : kVectors) {
    auto path = dir / ("f" + std::to_string(v.length));
    write_file(path, pattern(v.length));
    auto digest = blake3_file_hex(path);
    ASSERT_TRUE(digest.ok()) << digest.error();
    EXPECT_EQ(*digest, v.hex) << v.length;
  }
  // Sizes around the read block.
  for (size_t n :
       {kDigestReadBlockSize - 1, kDigestReadBlockSize, kDigestReadBlockSize + 1, 5 * kDigestReadBlockSize + 12345}) {
    auto path = dir / "block";
    std::string content = pattern(n);
    write_file(path, content);
    auto digest = blake3_file_hex(path);
    ASSERT_TRUE(digest.ok()) << digest.error();
    EXPECT_EQ(*digest, blake3_hex(content)) << n;
  }
}

TEST(Blake3Digest, RefusesWhatIsNoRegularFile) {
  TempDir dir;
  auto missing = blake3_file_hex(dir / "missing.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // A folder must never hash as empty input.
  auto folder = blake3_file_hex(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");

  // A FIFO without a writer must neither block nor hash.
  auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(blake3_file_hex(fifo).ok());
}

}  // namespace
}  // namespace launcher
