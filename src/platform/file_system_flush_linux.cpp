/*
 * Gives out a flush handle only after a chain of checks: the kernel's release, the file system's
 * magic number, then the device number, the last two asked of one open folder descriptor. Copies
 * of the handle share that descriptor, and the last one to go closes it. The count of unwritten
 * bytes stands apart from this and reads /proc/meminfo afresh on each call.
 */
#include "platform/file_system_flush.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>

#include "platform/owned_descriptor_linux.hpp"
#include "shared/os_error.hpp"

namespace launcher::platform {

struct FileSystemFlush::Handle {
  explicit Handle(int fd) : descriptor(fd) {}
  OwnedDescriptor descriptor;
};

namespace {

// File systems whose syncfs returns the write errors it meets (local ones with error tracking).
bool reports_write_errors(const struct statfs& fs) {
  constexpr long kBcachefs = 0xca451a4e;
  switch (static_cast<long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case kBcachefs:
      return true;
    default:
      return false;
  }
}

bool this_kernel_reports_flush_errors() {
  struct utsname name {};
  if (::uname(&name) != 0) return false;
  return kernel_release_reports_flush_errors(name.release);
}

}  // namespace

bool kernel_release_reports_flush_errors(std::string_view release) {
  unsigned major = 0;
  unsigned minor = 0;
  const char* end = release.data() + release.size();
  auto first = std::from_chars(release.data(), end, major);
  // The major number must end at a dot with another number behind it; what follows the minor is
  // ignored. "6.1.0-18-amd64" gives 6 and 1 and passes, "5.7.19" fails on its minor, and "6" fails
  // for want of a dot.
  if (first.ec != std::errc{} || first.ptr == end || *first.ptr != '.') return false;
  auto second = std::from_chars(first.ptr + 1, end, minor);
  if (second.ec != std::errc{}) return false;
  return major > 5 || (major == 5 && minor >= 8);
}

std::optional<FileSystemFlush> FileSystemFlush::open(const std::filesystem::path& folder) {
  // Asked once per process, at the first call, as the release stays the same while it runs.
  static const bool kernel_ok = this_kernel_reports_flush_errors();
  if (!kernel_ok) return std::nullopt;
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Owns the descriptor before the checks below, so that their early return closes it.
  auto handle = std::make_shared<const Handle>(fd);
  struct statfs fs {};
  struct stat st {};
  if (::fstatfs(fd, &fs) != 0 || !reports_write_errors(fs) || ::fstat(fd, &st) != 0) return std::nullopt;
  return FileSystemFlush(std::move(handle), static_cast<uint64_t>(st.st_dev));
}

Status FileSystemFlush::flush() const {
  for (;;) {
    if (::syncfs(handle_->descriptor.get()) == 0) return {};
    if (errno != EINTR) return os_error(errno);
  }
}

std::optional<uint64_t> unwritten_system_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  if (!meminfo) return std::nullopt;
  uint64_t total = 0;
  int found = 0;
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (found < 2 && meminfo >> key >> kib) {
    // Takes the rest of the line (the unit, if there is one), so that the next key is read from
    // the start of a line.
    std::getline(meminfo, unit);
    if (key == "Dirty:" || key == "Writeback:") {
      total += kib * 1024;
      ++found;
    }
  }
  // One figure alone would understate the total, so it counts as no answer.
  if (found < 2) return std::nullopt;
  return total;
}

}  // namespace launcher::platform
