#include "platform/file_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "shared/os_error.hpp"

namespace launcher::platform {
namespace {

Status fail(int err) { return make_error(os_error_text(err)); }

void sync_folder(const std::filesystem::path& file) {
  auto folder = file.parent_path();
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The target's bits when it exists, else `new_file_mode` when given (else the source keeps its own).
Status install_with_mode(const std::filesystem::path& source, const std::filesystem::path& target,
                         std::optional<mode_t> new_file_mode) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (::chmod(source.c_str(), st.st_mode & 07777) != 0) return fail(errno);
  } else if (errno != ENOENT) {
    return fail(errno);
  } else if (new_file_mode && ::chmod(source.c_str(), *new_file_mode) != 0) {
    return fail(errno);
  }

  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  ::close(fd);

  if (::rename(source.c_str(), target.c_str()) != 0) return fail(errno);
  sync_folder(target);
  return {};
}

}  // namespace

Status install_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  return install_with_mode(source, target, std::nullopt);
}

Status install_file(const std::filesystem::path& source, const std::filesystem::path& target,
                    uint32_t new_file_mode) {
  return install_with_mode(source, target, static_cast<mode_t>(new_file_mode & 07777));
}

}  // namespace launcher::platform
