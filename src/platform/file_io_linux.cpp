/*
 * Wraps the Linux file calls so that failures come back as the system's text and interrupted
 * reads, writes and flushes are repeated. A File owns one descriptor from open to close or
 * destruction, moving it hands the descriptor over, and -1 marks an empty object. Whole-file
 * writing is built on a callback that fills a descriptor: fill_whole first tries an unnamed file
 * and turns to a temporary name only when the unnamed way reports that it is unavailable.
 * write_whole serves both the open file and these callbacks.
 */
#include "platform/file_io.hpp"
#include "platform/file_metadata_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "shared/os_error.hpp"
#include "shared/read_refusal.hpp"
#include "shared/temporary_file.hpp"

namespace launcher::platform {

namespace {

// Keeps `fd` only when it is a regular file, with blocking reads from then on. Opened with
// O_NONBLOCK, so that a FIFO's open did not wait for a writer.
Status keep_regular_only(int fd) {
  // The check looks at the open descriptor and not at the path, so it holds for the very file that
  // will be read, whatever happens to the name meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return make_error(not_regular_file_text(st.st_mode));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
  return {};
}

}  // namespace

Result<File> File::open(const std::filesystem::path& path, Mode mode, uint32_t bits) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read:
      flags |= O_RDONLY;
      break;
    case Mode::ReadRegular:
      // O_NOCTTY keeps a terminal device from becoming the process's controlling terminal in the
      // moment before it is refused.
      flags |= O_RDONLY | O_NONBLOCK | O_NOCTTY;
      break;
    case Mode::Append:
      flags |= O_WRONLY | O_APPEND;
      break;
    case Mode::CreateTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case Mode::CreateNew:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
  }
  int fd = -1;
  do {
    // The bits matter only when the call creates a file; the reading and appending modes ignore
    // them. A signal can interrupt an open that waits, so EINTR tries again.
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(bits & 07777));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  // From here the object owns the descriptor, so the early return below closes it.
  File file(fd);
  if (mode == Mode::ReadRegular) {
    if (Status kept = keep_regular_only(fd); !kept.ok()) return std::move(kept).take_error();
  }
  return file;
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a move onto itself would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// May return fewer bytes than asked before the end of the file, so a caller that needs a full
// buffer has to loop until 0.
Result<size_t> File::read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

namespace {

// The view shrinks by what each write took: of 10 bytes, a write that takes 6 leaves 4 for the
// next round. After an error the bytes already taken stay in the file. Empty input succeeds
// without a system call.
Status write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return make_error(std::string(kWriteZeroText));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status File::write_all(std::string_view bytes) { return write_whole(fd_, bytes); }

// The offset advances with the view: 10 bytes at offset 100, of which 4 are taken, continue with 6
// bytes at 104. On Linux pwrite ignores the offset for a descriptor opened with O_APPEND, so this
// is not for files opened with Mode::Append.
Status File::write_all_at(uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return make_error(std::string(kWriteZeroText));
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

void File::start_writeback(uint64_t offset, uint64_t length) {
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

// The file position does not move: after cutting a file to 0, a writer that does not append needs
// seek_to_start too, or its next write leaves a gap of zero bytes.
Status File::truncate(uint64_t size) {
  for (;;) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) return {};
    if (errno != EINTR) return os_error(errno);
  }
}

Status File::seek_to_start() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return os_error(errno);
  return {};
}

Status File::sync() {
  for (;;) {
    if (::fsync(fd_) == 0) return {};
    if (errno != EINTR) return os_error(errno);
  }
}

Result<uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return os_error(errno);
  return static_cast<uint64_t>(st.st_size);
}

Result<FileMetadata> File::metadata() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return os_error(errno);
  return metadata_from_stat(st);
}

// Closing an empty or already closed object succeeds. The member is cleared before the system
// call, so the destructor cannot later close a number that the system has given to another file.
Status File::close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  // The descriptor is released even when close reports an error (Linux), so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

Result<uint64_t> file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  return static_cast<uint64_t>(st.st_size);
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return os_error(errno);
  return {};
}

namespace {

// Closes the descriptor on whichever path leaves the scope, dropping any error from close.
struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes the new content into a descriptor.
using Fill = std::function<Status(int fd)>;

// The unnamed file's way: nothing has a name until the file is whole. Empty when the file system
// cannot make unnamed files (then the caller takes the temporary-name way).
std::optional<Status> fill_unnamed_then_link(const std::filesystem::path& path, const Fill& fill) {
  // A bare file name has no parent, and open needs a folder to make the unnamed file in.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    // These answers mean that the kernel or the file system has no O_TMPFILE; a kernel that does
    // not know the flag sees a folder opened for writing and says EISDIR. Other errors, such as a
    // full disk, are final, and the second way is not tried.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return Status(os_error(errno));
  }
  Closer closer{fd};
  // On failure there is nothing to remove: the file has no name, so its bytes go when the closer
  // releases the descriptor.
  if (Status filled = fill(fd); !filled.ok()) return filled;
  // An unnamed file is linked through its /proc entry (AT_EMPTY_PATH would need a privilege).
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int round = 0; round < 2; ++round) {
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return Status{};
    if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return std::nullopt;  // no /proc
    if (errno != EEXIST || round > 0) return Status(os_error(errno));
    // A file of that name is there: it goes, and the whole new one takes the name.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Status(os_error(errno));
  }
  return Status(os_error(EEXIST));
}

Status fill_whole(const std::filesystem::path& path, const Fill& fill) {
  if (std::optional<Status> linked = fill_unnamed_then_link(path, fill)) return *linked;
  auto created = create_temporary_file_for(path, 0644);
  if (!created) return std::move(created).take_error();
  const int fd = created->fd;
  const std::filesystem::path temporary = std::move(created->path);
  Status written = fill(fd);
  // An error from close counts only when the filling succeeded, so the first error is the one
  // reported. The rename then runs only for complete content, and any failure up to that point
  // removes the temporary name.
  if (::close(fd) != 0 && written.ok() && errno != EINTR) written = os_error(errno);
  if (written.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) written = os_error(errno);
  if (!written.ok()) ::unlink(temporary.c_str());
  return written;
}

}  // namespace

Status write_file_whole(const std::filesystem::path& path, std::string_view bytes) {
  // The callback holds only a view of the bytes, which is enough because fill_whole is done with
  // it before returning.
  return fill_whole(path, [bytes](int fd) { return write_whole(fd, bytes); });
}

Status copy_file_whole(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The source is opened before anything is made at the destination, so a missing source leaves
  // the destination as it was.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return os_error(errno);
  Closer closer{in};
  return fill_whole(to, [in](int fd) -> Status {
    // The copy goes through a 1 MiB buffer: with full reads, a file of 2.5 MiB takes three rounds,
    // and a fourth read returns 0 and ends it.
    std::string buffer(size_t{1} << 20, '\0');
    for (;;) {
      ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (n == 0) return {};
      if (Status s = write_whole(fd, std::string_view(buffer.data(), static_cast<size_t>(n))); !s.ok()) return s;
    }
  });
}

// rename works only within one file system; across two it fails with EXDEV, and no copy is
// attempted.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  return {};
}

Result<bool> path_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a part of the path is a plain file, as in "a/b" where "a" is a file, so
  // nothing can exist there. Links are followed, so a link to a missing file also gives false.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return os_error(errno);
}

}  // namespace launcher::platform
