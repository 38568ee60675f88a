#pragma once
// Replacing an executable file while a process runs from it: the launcher's own file (self-update,
// or a release that lists the launcher) is swapped under the running process.
#include <cstdint>
#include <filesystem>
#include <utility>

#include "platform/file_install.hpp"
#include "platform/staging_file.hpp"
#include "shared/result.hpp"

namespace launcher::platform {

// Called first in main, before anything else of the program: true when this process exists only to
// finish an earlier replacement (delete the old file once the launcher it belongs to has ended)
// and must end now. Linux needs no such process, since rename(2) unlinks the old file and the
// system frees it when its last process ends, so it always returns false.
bool finish_replacement_helper(int argc, char** argv);

// Makes the file at `target` a copy of `new_file`, also while processes run from `target`: the
// copy (a ReplacementCopy) is written beside the target in the same folder, made with the target's
// permission bits (the new file's when there is no target yet) and given them exactly through its
// descriptor, flushed to disk through it and renamed over the target, then
// the folder is flushed (a failure of that last flush is the caller's to report: the new file is in
// place). The running file is never written to and never removed first. On failure the target is
// untouched, the copy is removed and the error is the system's text. `new_file` is left in place.
Result<Installed> replace_executable_file(const std::filesystem::path& new_file, const std::filesystem::path& target);

// replace_executable_file from the open staging file itself (its bytes from the first, whatever
// happened to its name since it was checked).
Result<Installed> replace_executable_from(const StagingFile& new_file, const std::filesystem::path& target);

// Keeps the file at `target` under a second name `backup` in the same folder, which survives the
// replacement of `target`: a hard link (no copy), or where the file system cannot make one (FAT,
// exFAT) a copy with the target's permission bits, flushed to disk. Whatever was at `backup` is
// removed first. The error is the copy's when neither can be made.
Status keep_executable_backup(const std::filesystem::path& target, const std::filesystem::path& backup);

// Puts the file kept at `backup` back at `target` with one replacing rename.
Status restore_executable_backup(const std::filesystem::path& backup, const std::filesystem::path& target);

// The copy that replace_executable_file writes beside its target, ".<name>.replace-<pid>-<n>":
// made with the bits it is to have (and its owner's read and write), and locked (flock) by this
// process from its creation until it takes the target's name or is removed, so that no other
// launcher's start-up clean-up removes it while it is at work, also one whose process namespace
// does not see this process.
class ReplacementCopy {
 public:
  // A new copy beside `target`, made with `bits`, open for writing and locked. The system's text
  // when it cannot be made or locked.
  static Result<ReplacementCopy> create(const std::filesystem::path& target, uint32_t bits);

  ReplacementCopy(ReplacementCopy&& other) noexcept;
  ReplacementCopy& operator=(ReplacementCopy&& other) noexcept;
  ReplacementCopy(const ReplacementCopy&) = delete;
  ReplacementCopy& operator=(const ReplacementCopy&) = delete;
  ~ReplacementCopy();  // removes the copy unless it took the target's name

  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_; }

  // Renames the copy onto `target` (still locked) and then lets go of it.
  Status rename_onto(const std::filesystem::path& target);

 private:
  ReplacementCopy(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void remove();
  int fd_ = -1;
  std::filesystem::path path_;
};

// Removes the copies that replace_executable_file left beside `target` when its process was killed
// before the copy took the target's name: those whose process is gone from this process namespace
// (or is this process) and whose lock nobody holds. Meant for the start, before this process
// replaces anything. Nothing is reported; what cannot be opened, locked or removed stays.
void remove_abandoned_replacement_copies(const std::filesystem::path& target);

// replace_executable_file at the running executable's path (captured at start).
Result<Installed> replace_running_executable(const std::filesystem::path& new_file);

// Whether `path` names the running executable's file: another file (by device and inode) is told at
// once; the same file is then made canonical and compared, so a second hard link is not the
// executable's name; when either cannot be made canonical, their absolute, normalised texts are
// compared exactly (Linux file names are case-sensitive). Blocking (file system calls).
bool is_running_executable(const std::filesystem::path& path);

// is_running_executable for a file the caller has looked at already: its device and inode.
bool is_running_executable(const std::filesystem::path& path, uint64_t device, uint64_t inode);

}  // namespace launcher::platform
