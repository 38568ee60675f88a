#include "shared/text_file.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "shared/read_refusal.hpp"
#include "support/fifo_release.hpp"
#include "support/process_runner.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::FifoRelease;
using testing::TempDir;
using testing::write_file;

// Files of every size come back byte for byte: empty, smaller than a page, and large enough to be
// read into large pages; a file of exactly the cap is read.
TEST(TextFile, ReadsWholeFilesOfAnySize) {
  TempDir dir;
  std::string big(9 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string contents[] = {"", "{}", std::string(70'000, 'x'), big};
  for (const auto& content : contents) {
    write_file(dir / "f", content);
    auto text = read_text_file(dir / "f", content.size());
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_TRUE(*text == content) << content.size();
    auto bytes = read_binary_file(dir / "f", kSmallFileMaxBytes);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(bytes->size(), content.size());
  }
}

TEST(TextFile, Failures) {
  TempDir dir;
  EXPECT_EQ(read_binary_file(dir / "missing", 10).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_binary_file(dir.path(), 10).error(), "Is a directory (os error 21)");
  write_file(dir / "bad", "ok \xFF");
  EXPECT_EQ(read_text_file(dir / "bad", 10).error(), "stream did not contain valid UTF-8");
  EXPECT_TRUE(read_binary_file(dir / "bad", 10).ok());
}

// A name that stands for anything but a regular file is refused at once by every reader, with what
// it is: a FIFO is not waited on for a writer, a device is not read from (/dev/zero would never end),
// a socket is not opened. A file over the cap is refused before it is read, also when it is read in
// pieces.
TEST(TextFile, OnlyRegularFilesWithinTheCapAreRead) {
  TempDir dir;
  const fs::path name = dir / "doc";
  const struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0); }, "это не обычный файл, а именованный канал"},
      {"link to a device", [&] { fs::create_symlink("/dev/zero", name); }, "это не обычный файл, а устройство"},
      {"socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(name.string().size(), sizeof address.sun_path);
         name.string().copy(address.sun_path, sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       "это не обычный файл"},
      {"one byte over the cap", [&] { write_file(name, std::string(11, 'x')); }, over_size_limit_text(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(name);
    c.make();
    FifoRelease writer(name, std::chrono::seconds(10));
    EXPECT_EQ(read_text_file(name, 10).error(), c.error);
    EXPECT_EQ(read_binary_file(name, 10).error(), c.error);
    auto pieces = FileReader::open(name, 10);
    ASSERT_FALSE(pieces.ok());
    EXPECT_EQ(pieces.error(), c.error);
    EXPECT_FALSE(writer.finish()) << "a reader waited for a writer";
  }
}

// The piece reader gives the file's bytes in order and then 0; the pieces may not add up to more
// than the cap.
TEST(TextFile, PieceReaderReadsToTheEnd) {
  TempDir dir;
  write_file(dir / "f", "abcdefghij");
  auto file = FileReader::open(dir / "f", 10);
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
  EXPECT_FALSE(FileReader::open(dir.path(), 10).ok());

  // The file grows past the cap after it was opened.
  auto growing = FileReader::open(dir / "f", 12);
  ASSERT_TRUE(growing.ok()) << growing.error();
  write_file(dir / "f", "abcdefghijklm");
  char all[32];
  auto past = growing->read(all, sizeof all);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), over_size_limit_text(12));
}

}  // namespace
}  // namespace launcher
