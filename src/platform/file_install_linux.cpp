/*
 * Puts a finished file in place of its target in four steps: the permission bits, the flush of the
 * bytes, the rename, the flush of the folder. Both install_file forms run them through
 * install_with_mode, where a failure in the first three ends the install, while the outcome of the
 * last one only travels back in the result. The steps share no state except the descriptor that
 * take_install_mode may hand over; when it is set, the flush has to go through it. Callers that
 * batch many files use the same steps directly, in the same order for each file.
 */
#include "platform/file_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_io.hpp"
#include "platform/file_metadata.hpp"
#include "platform/mode_change_linux.hpp"
#include "platform/owned_descriptor_linux.hpp"
#include "shared/os_error.hpp"

namespace launcher::platform {
namespace {

Status fail(int err) { return os_error(err); }

// Success has two forms: the bits were set, or mode_change_not_kept recognises the error and its
// text is returned in not_kept, so the install goes on. Other errors end it. Mode 0444 goes
// through chmod by name, while 0200 lacks the owner's read bit and takes the descriptor branch.
Result<ModeTaken> change_mode(const std::filesystem::path& file, mode_t mode) {
  mode &= 07777;
  if ((mode & S_IRUSR) == 0) {
    // Bits that take the owner's read away: the file is opened first and changed through that
    // descriptor, which its flush then uses.
    auto opened = File::open(file, File::Mode::Read);
    if (!opened) return std::move(opened).take_error();
    auto held = std::make_shared<File>(std::move(opened).value());
    if (::fchmod(held->descriptor(), mode) == 0) return ModeTaken{std::nullopt, std::move(held)};
    // errno is saved at once, since the calls that follow may overwrite it.
    const int err = errno;
    if (mode_change_not_kept(err)) return ModeTaken{os_error_text(err), std::move(held)};
    return os_error(err);
  }
  if (::chmod(file.c_str(), mode) == 0) return ModeTaken{};
  const int err = errno;
  if (mode_change_not_kept(err)) return ModeTaken{os_error_text(err)};
  return os_error(err);
}

Result<Installed> install_with_mode(const std::filesystem::path& source, const std::filesystem::path& target,
                                    std::optional<uint32_t> new_file_mode) {
  auto mode = take_install_mode(source, target, new_file_mode);
  if (!mode.ok()) return std::move(mode).take_error();
  // The flush follows the mode change, so it covers the new bits too, and precedes the rename, so
  // that a power loss cannot leave the target's name on bytes that never reached the disk.
  if (Status flushed = mode->opened ? mode->opened->sync() : flush_file(source); !flushed.ok()) {
    return std::move(flushed).take_error();
  }
  if (Status renamed = rename_file(source, target); !renamed.ok()) return std::move(renamed).take_error();
  // The rename is done either way: a folder that cannot be flushed leaves it in place.
  return Installed{flush_folder(target.parent_path())};
}

}  // namespace

Result<std::optional<InstallTarget>> look_at_install_target(const std::filesystem::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    // stat follows links, so a link whose destination is missing also counts as no target. A path
    // that runs through a plain file gives ENOTDIR, which is an error here.
    if (errno == ENOENT) return std::optional<InstallTarget>{};
    return os_error(errno);
  }
  return std::optional<InstallTarget>(
      InstallTarget{static_cast<uint32_t>(st.st_mode & 07777), static_cast<uint64_t>(st.st_dev),
                    static_cast<uint64_t>(st.st_ino)});
}

uint32_t temporary_bits_for(const std::filesystem::path& target, uint32_t new_file_mode) {
  auto looked = look_at_install_target(target);
  const uint32_t bits = looked && *looked ? (*looked)->mode : new_file_mode;
  // For example, a target with 0555 gives 0755, and one with 0000 gives 0600.
  return (bits & 07777) | S_IRUSR | S_IWUSR;
}

Result<ModeTaken> take_install_mode(const std::filesystem::path& source, const std::optional<InstallTarget>& target,
                                    std::optional<uint32_t> new_file_mode) {
  if (target) return change_mode(source, static_cast<mode_t>(target->mode));
  if (new_file_mode) return change_mode(source, static_cast<mode_t>(*new_file_mode));
  return ModeTaken{};
}

Result<ModeTaken> take_install_mode(const std::filesystem::path& source, const std::filesystem::path& target,
                                    std::optional<uint32_t> new_file_mode) {
  auto looked = look_at_install_target(target);
  if (!looked) return std::move(looked).take_error();
  return take_install_mode(source, *looked, new_file_mode);
}

void start_flush(const std::filesystem::path& path) {
  // A descriptor opened for reading is enough to start the writing. The zero offset and zero
  // length below mean the whole file.
  OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return;
  // Queues the dirty pages for writing (allocating their blocks) without waiting for them.
  (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Status flush_file(const std::filesystem::path& path) {
  OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  // Only an interrupted fsync is repeated; any other error is returned at once, because a second
  // fsync could succeed although the bytes were lost.
  for (;;) {
    if (::fsync(fd.get()) == 0) return {};
    if (errno != EINTR) return fail(errno);
  }
}

Status flush_folder(const std::filesystem::path& folder) {
  // A target given as a bare name such as "game.bin" has an empty parent path, which open would
  // refuse, hence ".". With O_DIRECTORY a path that is not a folder fails here.
  OwnedDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  for (;;) {
    if (::fsync(fd.get()) == 0) return {};
    // EINVAL: the file system has no flush for folders (the kernel's answer when it has none), so
    // there is nothing to flush; EBADF is what some of them answer for a folder opened to read.
    if (errno == EINVAL || errno == EBADF) return {};
    if (errno != EINTR) return fail(errno);
  }
}

Status check_same_file(const std::filesystem::path& path, const FileIdentity& identity) {
  auto now = read_file_metadata(path);
  if (!now) return make_error(now.error());
  if (file_identity(*now) != identity) return make_error(std::string(kReplacedAfterCheckText));
  return {};
}

Result<Installed> install_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  return install_with_mode(source, target, std::nullopt);
}

Result<Installed> install_file(const std::filesystem::path& source, const std::filesystem::path& target,
                               uint32_t new_file_mode) {
  return install_with_mode(source, target, new_file_mode);
}

}  // namespace launcher::platform
