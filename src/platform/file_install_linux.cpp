#include "platform/file_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_io.hpp"
#include "platform/file_metadata.hpp"
#include "platform/owned_descriptor_linux.hpp"
#include "shared/os_error.hpp"

namespace launcher::platform {
namespace {

Status fail(int err) { return make_error(os_error_text(err)); }

Status install_with_mode(const std::filesystem::path& source, const std::filesystem::path& target,
                         std::optional<uint32_t> new_file_mode) {
  if (Status mode = take_install_mode(source, target, new_file_mode); !mode.ok()) return mode;
  if (Status flushed = flush_file(source); !flushed.ok()) return flushed;
  if (Status renamed = rename_file(source, target); !renamed.ok()) return renamed;
  // The rename is done either way: a folder that cannot be flushed leaves it in place.
  (void)flush_folder(target.parent_path());
  return {};
}

}  // namespace

Status take_install_mode(const std::filesystem::path& source, const std::filesystem::path& target,
                         std::optional<uint32_t> new_file_mode) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (::chmod(source.c_str(), st.st_mode & 07777) != 0) return fail(errno);
  } else if (errno != ENOENT) {
    return fail(errno);
  } else if (new_file_mode && ::chmod(source.c_str(), static_cast<mode_t>(*new_file_mode & 07777)) != 0) {
    return fail(errno);
  }
  return {};
}

void start_flush(const std::filesystem::path& path) {
  OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return;
  // Queues the dirty pages for writing (allocating their blocks) without waiting for them.
  (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Status flush_file(const std::filesystem::path& path) {
  OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  for (;;) {
    if (::fsync(fd.get()) == 0) return {};
    if (errno != EINTR) return fail(errno);
  }
}

Status flush_folder(const std::filesystem::path& folder) {
  OwnedDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  for (;;) {
    if (::fsync(fd.get()) == 0) return {};
    if (errno != EINTR) return fail(errno);
  }
}

Status check_same_file(const std::filesystem::path& path, const FileIdentity& identity) {
  auto now = read_file_metadata(path);
  if (!now) return make_error(now.error());
  if (file_identity(*now) != identity) return make_error(std::string(kReplacedAfterCheckText));
  return {};
}

Status install_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  return install_with_mode(source, target, std::nullopt);
}

Status install_file(const std::filesystem::path& source, const std::filesystem::path& target,
                    uint32_t new_file_mode) {
  return install_with_mode(source, target, new_file_mode);
}

}  // namespace launcher::platform
