#pragma once
// Forcing everything written to one file system to its storage device with one call (syncfs), for
// a group of files installed together: one call before their renames and one after replaces a
// flush per file and per folder.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "shared/result.hpp"

namespace launcher::platform {

class FileSystemFlush {
 public:
  // The file system of `folder`, when one call can flush it and reports a write error it meets:
  // a local file system the system knows to report them (ext2/3/4, XFS, Btrfs, F2FS, bcachefs,
  // tmpfs) on a kernel that passes those errors to syncfs (Linux 5.8 and later). Nothing on a
  // network or FUSE file system, an older kernel or a system without such a call: flush file by
  // file there.
  static std::optional<FileSystemFlush> open(const std::filesystem::path& folder);

  // The device the file system is on, as file metadata gives it.
  uint64_t device() const { return device_; }

  // Writes every unwritten byte and entry of the file system to its device; the system's text when
  // any of them failed (since this handle was opened or the last failed call), perhaps for another
  // program's file.
  Status flush() const;

  struct Handle;

 private:
  FileSystemFlush(std::shared_ptr<const Handle> handle, uint64_t device)
      : handle_(std::move(handle)), device_(device) {}
  std::shared_ptr<const Handle> handle_;
  uint64_t device_ = 0;
};

// Whether a kernel of this release ("6.1.0-18-amd64") reports write errors through syncfs (5.8 on).
bool kernel_release_reports_flush_errors(std::string_view release);

// Bytes the system has still to write to any device (dirty and under writeback), when it says.
std::optional<uint64_t> unwritten_system_bytes();

}  // namespace launcher::platform
