/*
 * Mounts a tmpfs in the constructor and detaches it in the destructor; a refused mount is
 * recorded, not thrown.
 */
#include "support/tmpfs_mount.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace launcher::testing {

TmpfsMount::TmpfsMount(uint64_t size_bytes, bool read_only) : mount_(dir_ / "mnt") {
  std::filesystem::create_directory(mount_);
  const std::string options = "size=" + std::to_string(size_bytes) + ",mode=1777";
  unsigned long flags = MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
  if (::mount("tmpfs", mount_.c_str(), "tmpfs", flags, options.c_str()) != 0) {
    why_not_ = "mount tmpfs: " + std::string(std::strerror(errno));
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH succeeds even with files still open there, and this body runs before dir_ is
  // destroyed.
  if (mounted_) (void)::umount2(mount_.c_str(), MNT_DETACH);
}

}  // namespace launcher::testing
