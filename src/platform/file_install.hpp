#pragma once
// Putting a finished file in place of its target: in one step, or in the separate steps that let
// many files share their flushes (every file's bytes first, then the renames, then each folder once).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_io.hpp"
#include "platform/file_metadata.hpp"
#include "shared/result.hpp"

namespace launcher::platform {

// The text of check_same_file when another file or other bytes stand at the name.
inline constexpr std::string_view kReplacedAfterCheckText = "файл подменён после проверки";

// What install_file leaves to its caller once the file is in place.
struct Installed {
  // The flush of the target's folder after the rename: the system's text when it failed (the file
  // is in place and seen by every program, but its entry may not be on disk yet).
  Status folder_flushed;
};

// Moves `source` onto `target` with one replacing rename, so the target holds the old or the new
// content at every moment and is never removed first. `source` must be in the target's file
// system (normally its folder). When the target exists, `source` first takes its permission bits,
// so an executable stays one (where the file system keeps such bits, see take_install_mode).
// `source` is flushed to disk before the rename and the folder after. On failure the target is
// untouched, `source` stays where it is, and the error is the system's text.
Result<Installed> install_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Permission bits of a file installed where no file was before.
inline constexpr uint32_t kNewFileMode = 0644;
inline constexpr uint32_t kNewExecutableMode = 0755;

// install_file, and when there is no target yet `source` first gets exactly `new_file_mode` (not
// the bits the process's umask left it), so a new file is the same on every machine.
Result<Installed> install_file(const std::filesystem::path& source, const std::filesystem::path& target,
                               uint32_t new_file_mode);

// The steps of install_file one by one. A caller that uses them keeps their order for each file:
// the bits, the flush of the file, the rename (rename_file), the flush of the target's folder.

// How take_install_mode left the file's bits.
struct ModeTaken {
  // The system's answer when the file system keeps no Unix modes and refused the change (a FUSE
  // file system without mode changes, or one that refuses them for every file): the file keeps the
  // bits the file system gives it, and can be installed with them. Nothing when the bits are set.
  std::optional<std::string> not_kept{};
  // The file, opened (for reading) before it took bits that leave its owner no right to read it
  // (mode 000): a later flush goes through this descriptor, since no open by name would succeed.
  // Empty for any other bits.
  std::shared_ptr<File> opened{};
};

// The permission bits to make a temporary file with that is to be installed at `target`: the bits
// it is to have there (the target's when one is there, else `new_file_mode`), so that a file system
// that keeps the bits a file is made with but refuses a later change (bindfs --chmod-deny) keeps
// them too, with the owner's read and write added, which writing, hashing and resuming the file
// need (take_install_mode gives the exact bits before the install). `new_file_mode` also when the
// target cannot be looked at. Blocking.
uint32_t temporary_bits_for(const std::filesystem::path& target, uint32_t new_file_mode);

// Gives `source` (a file this process has made) the bits it is to have at `target`: the target's
// when it exists, else `new_file_mode` when given (else `source` keeps its own). The system's text
// on any other failure.
Result<ModeTaken> take_install_mode(const std::filesystem::path& source, const std::filesystem::path& target,
                                    std::optional<uint32_t> new_file_mode);

// What an install needs to know of the file at its target, from one look at it.
struct InstallTarget {
  uint32_t mode = 0;  // its permission bits
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The file at `target` (following links), nothing when none is there, or the system's text.
Result<std::optional<InstallTarget>> look_at_install_target(const std::filesystem::path& target);

// take_install_mode for a target looked at already (`target`: nothing when none is there).
Result<ModeTaken> take_install_mode(const std::filesystem::path& source, const std::optional<InstallTarget>& target,
                                    std::optional<uint32_t> new_file_mode);

// Starts writing the file's unwritten bytes to the storage device and returns without waiting; a
// hint only (nothing is reported, nothing is durable yet: flush_file does that). Started for many
// files before their flushes, it lets one journal commit take them all instead of one per flush.
// A system without such a call does nothing here.
void start_flush(const std::filesystem::path& path);

// Forces the bytes of the file at `path` to the storage device (fsync); the system's text on failure.
Status flush_file(const std::filesystem::path& path);

// Forces the entries of `folder` (a rename into it) to the storage device; "" is the current folder.
// A file system that has no flush for folders (it answers that the call does not apply: VirtualBox
// shared folders, older 9p mounts) has nothing to flush, which counts as done. The system's text
// when the folder cannot be opened or its flush fails (a rename into it stays in place).
Status flush_folder(const std::filesystem::path& folder);

// Whether `path` still names the file `identity` describes (the same file, not rewritten since):
// nothing when it does; "файл подменён после проверки" when another file or other bytes stand
// there; the system's text when it cannot be looked at.
Status check_same_file(const std::filesystem::path& path, const FileIdentity& identity);

}  // namespace launcher::platform
