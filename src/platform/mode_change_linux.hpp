#pragma once
// For the Linux implementations of the platform layer: which failed mode changes mean that the file
// system keeps no Unix modes at all, rather than a fault.
#include <cerrno>

namespace launcher::platform {

// FUSE file systems without mode changes answer ENOSYS or EOPNOTSUPP (fusefat: ENOSYS), and one that
// refuses every change answers EPERM even for a file this process owns and has just made. The
// kernel's FAT and exFAT drivers drop what they cannot keep and answer 0.
inline bool mode_change_not_kept(int err) { return err == ENOSYS || err == EOPNOTSUPP || err == EPERM; }

}  // namespace launcher::platform
