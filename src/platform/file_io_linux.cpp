#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "shared/os_error.hpp"

namespace launcher::platform {

Result<File> File::open(const std::filesystem::path& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read:
      flags |= O_RDONLY;
      break;
    case Mode::Append:
      flags |= O_WRONLY | O_APPEND;
      break;
    case Mode::CreateTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return make_error(os_error_text(errno));
  return File(fd);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> File::read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return make_error(os_error_text(errno));
  }
}

Status File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    if (n == 0) return make_error(std::string(kWriteZeroText));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status File::seek_to_start() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return make_error(os_error_text(errno));
  return {};
}

Status File::sync() {
  for (;;) {
    if (::fsync(fd_) == 0) return {};
    if (errno != EINTR) return make_error(os_error_text(errno));
  }
}

Result<uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return make_error(os_error_text(errno));
  return static_cast<uint64_t>(st.st_size);
}

Status File::close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  // The descriptor is released even when close reports an error (Linux), so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return make_error(os_error_text(errno));
  return {};
}

Result<uint64_t> file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_error(os_error_text(errno));
  return static_cast<uint64_t>(st.st_size);
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return make_error(os_error_text(errno));
  return {};
}

Result<bool> path_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return make_error(os_error_text(errno));
}

}  // namespace launcher::platform
