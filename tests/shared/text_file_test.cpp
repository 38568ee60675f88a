#include "shared/text_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/process_runner.hpp"

namespace launcher {
namespace {

using testing::TempDir;
using testing::write_file;

// Files of every size come back byte for byte: empty, smaller than a page, and large enough to be
// read into large pages.
TEST(TextFile, ReadsWholeFilesOfAnySize) {
  TempDir dir;
  std::string big(9 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string contents[] = {"", "{}", std::string(70'000, 'x'), big};
  for (const auto& content : contents) {
    write_file(dir / "f", content);
    auto text = read_text_file(dir / "f");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_TRUE(*text == content) << content.size();
    auto bytes = read_binary_file(dir / "f");
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(bytes->size(), content.size());
  }
}

TEST(TextFile, Failures) {
  TempDir dir;
  EXPECT_EQ(read_binary_file(dir / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_binary_file(dir.path()).error(), "Is a directory (os error 21)");
  write_file(dir / "bad", "ok \xFF");
  EXPECT_EQ(read_text_file(dir / "bad").error(), "stream did not contain valid UTF-8");
  EXPECT_TRUE(read_binary_file(dir / "bad").ok());
}

// The piece reader gives the file's bytes in order and then 0.
TEST(TextFile, PieceReaderReadsToTheEnd) {
  TempDir dir;
  write_file(dir / "f", "abcdefghij");
  auto file = FileReader::open(dir / "f");
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->length(), 10U);
  std::string got;
  char buffer[4];
  for (;;) {
    auto n = file->read(buffer, sizeof buffer);
    ASSERT_TRUE(n.ok()) << n.error();
    if (*n == 0) break;
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, "abcdefghij");
  EXPECT_FALSE(FileReader::open(dir.path()).ok());
}

}  // namespace
}  // namespace launcher
