/*
 * Both entry points end in the piecewise writer, which fills a temporary file, flushes it, closes
 * it, renames it and then flushes the folder. Each failure before the rename succeeds removes the
 * temporary file.
 */
#include "shared/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "shared/os_error.hpp"
#include "shared/temporary_file.hpp"

namespace launcher {

namespace {

Status fail(int err) { return os_error(err); }

// On false, errno still holds the cause of the failed write, which the caller reads at once. A
// short write only shortens the rest to send.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& target, std::string_view contents, unsigned mode) {
  return write_file_atomic_pieces(target, [contents](const PieceSink& sink) { sink(contents); }, mode);
}

Status write_file_atomic_pieces(const std::filesystem::path& target,
                                const std::function<void(const PieceSink&)>& produce, unsigned mode) {
  auto folder = target.parent_path();
  auto created = create_temporary_file_for(target, mode);
  if (!created) return std::move(created).take_error();
  const int fd = created->fd;
  const std::filesystem::path& tmp = created->path;
  int write_error = 0;
  produce([fd, &write_error](std::string_view piece) {
    if (write_error == 0 && !write_all(fd, piece)) write_error = errno != 0 ? errno : EIO;
    return write_error == 0;
  });
  // The flush must come before the rename, or a power cut could leave the new name on contents
  // that never reached the disk.
  if (write_error != 0 || ::fsync(fd) != 0) {
    int err = write_error != 0 ? write_error : errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(err);
  }
  if (::close(fd) != 0) {
    // Saved first, because unlink may change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  // Flushing the folder makes the rename itself durable. Its failure is ignored, as the target is
  // already replaced by then. A bare file name has an empty parent, hence ".".
  int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace launcher
