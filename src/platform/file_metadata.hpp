#pragma once
// What the update engine needs to know about a file without opening it: its length, when it was
// last written and which file it is.
#include <cstdint>
#include <filesystem>

#include "shared/result.hpp"

namespace launcher::platform {

struct FileMetadata {
  uint64_t length = 0;
  // Last write time: whole seconds since 1970-01-01 00:00 UTC rounded down (negative before 1970,
  // so -0.5 s gives -1) and the nanoseconds past that second (0..999,999,999).
  int64_t modified_unix_sec = 0;
  uint32_t modified_nsec = 0;
  // Last status change (any write, rename or change of attributes), which no program can set back.
  int64_t changed_unix_sec = 0;
  uint32_t changed_nsec = 0;
  // Which file it is: a file put in the path's place has another pair.
  uint64_t device = 0;
  uint64_t inode = 0;
  bool regular_file = false;
  bool directory = false;

  bool operator==(const FileMetadata&) const = default;
};

// Which file holds which bytes: the same pair of device and inode, length and last write time means
// the same file, not written since (a write, even of the same length, moves the write time).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t length = 0;
  int64_t modified_unix_sec = 0;
  uint32_t modified_nsec = 0;

  bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity file_identity(const FileMetadata& m) {
  return FileIdentity{m.device, m.inode, m.length, m.modified_unix_sec, m.modified_nsec};
}

// One `stat` of the path, following symbolic links. The system's error text when it fails
// ("No such file or directory (os error 2)").
Result<FileMetadata> read_file_metadata(const std::filesystem::path& path);

}  // namespace launcher::platform
