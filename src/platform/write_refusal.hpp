#pragma once
// Why a disk refuses to take a file for good: a failure that no retry changes (the disk is full, it
// is mounted read-only, the folder may not be written), told apart from the passing ones by the
// system's error number of the failed write, create or flush.
#include <optional>

namespace launcher::platform {

enum class WriteRefusal {
  NoSpace,       // the disk (or the user's share of it) is full
  ReadOnly,      // the file system is mounted read-only
  NoPermission,  // the user may not write there
};

// The refusal that the system's error number `os_code` says, if it is one (0: no system error).
std::optional<WriteRefusal> write_refusal(int os_code);

}  // namespace launcher::platform
