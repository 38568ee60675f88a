/*
 * Streams the produced pieces into a temporary file, closes it and renames it, with no fsync on
 * the way. The sink notes the first write error in a local variable, which is judged only after
 * the producer returns.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/unsynced_replace.hpp"
#include "shared/os_error.hpp"
#include "shared/temporary_file.hpp"

namespace launcher::platform {

Status replace_file_unsynced(const std::filesystem::path& target,
                             const std::function<void(const PieceSink&)>& produce) {
  auto created = create_temporary_file_for(target, 0644);
  if (!created) return std::move(created).take_error();
  const int fd = created->fd;
  const std::filesystem::path temporary = std::move(created->path);
  int write_error = 0;
  produce([&](std::string_view piece) {
    while (write_error == 0 && !piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 sets no errno, so EIO stands in for it.
        write_error = n < 0 ? errno : EIO;
        break;
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return write_error == 0;
  });
  // The error comes in by value, so unlink cannot overwrite the errno being reported.
  auto fail = [&](int err) {
    ::unlink(temporary.c_str());
    return os_error(err);
  };
  if (write_error != 0) {
    ::close(fd);
    return fail(write_error);
  }
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace launcher::platform
