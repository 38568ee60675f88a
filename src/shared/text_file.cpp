#include "shared/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "shared/memory_advice.hpp"
#include "shared/os_error.hpp"
#include "shared/read_refusal.hpp"
#include "shared/utf8.hpp"

namespace launcher {

Result<FileReader> FileReader::open(const std::filesystem::path& path, uint64_t max_bytes) {
  // Without waiting: the open of a FIFO would wait for a writer. The descriptor blocks again once
  // it is known to be a regular file.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // A socket cannot be opened at all: say what it is rather than what the open answered.
    struct stat st {};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return make_error(not_regular_file_text(st.st_mode));
    }
    return os_error(err);
  }
  auto refuse = [fd](std::string text) {
    ::close(fd);
    return make_error(std::move(text));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(os_error_text(errno));
  // A folder keeps the system's text that callers have always shown for it.
  if (S_ISDIR(st.st_mode)) return refuse(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return refuse(not_regular_file_text(st.st_mode));
  const uint64_t length = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (length > max_bytes) return refuse(over_size_limit_text(max_bytes));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(os_error_text(errno));
  return FileReader(fd, static_cast<size_t>(length), max_bytes);
}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      length_(other.length_),
      max_bytes_(other.max_bytes_),
      consumed_(other.consumed_) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    length_ = other.length_;
    max_bytes_ = other.max_bytes_;
    consumed_ = other.consumed_;
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileReader::read(char* buffer, size_t capacity) {
  size_t filled = 0;
  while (filled < capacity) {
    ssize_t n = ::read(fd_, buffer + filled, capacity - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  consumed_ += filled;
  if (consumed_ > max_bytes_) return make_error(over_size_limit_text(max_bytes_));
  return filled;
}

Result<std::string> read_binary_file(const std::filesystem::path& path, uint64_t max_bytes) {
  auto file = FileReader::open(path, max_bytes);
  if (!file) return std::move(file).take_error();
  // One read into a buffer of the file's length; a file that grew since it was opened is read on to
  // its end (or its cap), one that shrank ends where it ends.
  std::string data;
  data.reserve(file->length());
  advise_huge_pages(data.data(), file->length());
  data.resize(file->length());
  auto got = file->read(data.data(), data.size());
  if (!got) return std::move(got).take_error();
  data.resize(*got);
  if (*got == file->length()) {
    char more[65536];
    for (;;) {
      auto extra = file->read(more, sizeof more);
      if (!extra) return std::move(extra).take_error();
      if (*extra == 0) break;
      data.append(more, *extra);
    }
  }
  return data;
}

Result<std::string> read_text_file(const std::filesystem::path& path, uint64_t max_bytes) {
  auto data = read_binary_file(path, max_bytes);
  if (!data) return data;
  if (!is_valid_utf8(*data)) return make_error(std::string(kNotUtf8Text));
  return data;
}

}  // namespace launcher
