#include "platform/staging_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "shared/os_error.hpp"

namespace launcher::platform {
namespace {

Error fail(int err) { return os_error(err); }

Error in_use(const std::filesystem::path& path) {
  return make_error(std::string(kStagingInUseText) + " (" + path.string() + ")");
}

// Opens an existing regular file at `path` without following a link; -1 when there is none.
int open_existing(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// True when another open file holds the lock of `fd`.
bool locked_elsewhere(int fd) {
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc != 0 && errno == EWOULDBLOCK;
}

}  // namespace

Result<StagingFile> StagingFile::create(const std::filesystem::path& path) {
  if (int old = open_existing(path); old >= 0) {
    const bool busy = locked_elsewhere(old);
    ::close(old);
    if (busy) return in_use(path);
  }
  // A stale file, a link or anything else that is not a folder: removed by its name.
  (void)::unlink(path.c_str());

  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  StagingFile file(fd, path);
  if (locked_elsewhere(fd)) return in_use(path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno);
  // Between the creation and the lock another launcher may have removed the name and made its own
  // file there; this one would then be nobody's staging file.
  struct stat mine {};
  struct stat named {};
  if (::fstat(fd, &mine) != 0) return fail(errno);
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
    return in_use(path);
  }
  return file;
}

StagingFile::StagingFile(StagingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

StagingFile& StagingFile::operator=(StagingFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status StagingFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd_, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (put == 0) return make_error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

Status StagingFile::flush() {
  if (::fsync(fd_) != 0) return fail(errno);
  return {};
}

Result<size_t> StagingFile::read_at(uint64_t offset, char* buffer, size_t size) const {
  for (;;) {
    ssize_t got = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return fail(errno);
  }
}

bool staging_file_in_use(const std::filesystem::path& path) {
  int fd = open_existing(path);
  if (fd < 0) return false;
  const bool busy = locked_elsewhere(fd);
  ::close(fd);
  return busy;
}

}  // namespace launcher::platform
