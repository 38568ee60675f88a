#include "shared/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "shared/memory_advice.hpp"
#include "shared/os_error.hpp"
#include "shared/utf8.hpp"

namespace launcher {

Result<FileReader> FileReader::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return os_error(EISDIR);
  }
  return FileReader(fd, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), length_(other.length_) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    length_ = other.length_;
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
  return filled;
}

Result<std::string> read_binary_file(const std::filesystem::path& path) {
  auto file = FileReader::open(path);
  if (!file) return std::move(file).take_error();
  // One read into a buffer of the file's length; a file that grew since it was opened is read on to
  // its end, one that shrank ends where it ends.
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

Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto data = read_binary_file(path);
  if (!data) return data;
  if (!is_valid_utf8(*data)) return make_error(std::string(kNotUtf8Text));
  return data;
}

}  // namespace launcher
