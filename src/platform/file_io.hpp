#pragma once
// Plain file access for code that streams large files: an open file with reads and whole writes that
// report the system's error text, and the few path operations the streaming code needs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_metadata.hpp"
#include "shared/result.hpp"

namespace launcher::platform {

// The text of a write that the system accepted without taking a single byte.
inline constexpr std::string_view kWriteZeroText = "failed to write whole buffer";

class File {
 public:
  enum class Mode {
    Read,            // read only; the file must exist
    ReadRegular,     // read only, and only a regular file (links followed): a FIFO, a device or a
                     // folder is refused at once with a text that names what it is
                     // (not_regular_file_text), without waiting for a FIFO's writer or reading
                     // from a device
    Append,          // write at the end; the file must exist
    CreateTruncate,  // write; created when missing, emptied when present
    CreateNew,       // write; created, and refused when anything stands at the path (left as it is)
  };

  // The permission bits a file that open() creates gets unless told otherwise (less the umask).
  static constexpr uint32_t kDefaultBits = 0644;

  // Opens `path`; the error is the system's text ("No such file or directory (os error 2)"). A file
  // that a Create mode makes gets `bits` (less the umask); a file that is there keeps its own.
  static Result<File> open(const std::filesystem::path& path, Mode mode, uint32_t bits = kDefaultBits);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  // The open descriptor, for the platform layer's own calls on it (-1 when none is open).
  int descriptor() const { return fd_; }

  // Up to `size` bytes into `buffer`; 0 at the end of the file. A read interrupted by a signal is
  // repeated.
  Result<size_t> read(char* buffer, size_t size);
  // All of `bytes`, in as many system writes as it takes. A write that takes no byte fails with
  // kWriteZeroText.
  Status write_all(std::string_view bytes);
  // All of `bytes` at `offset`, leaving the file position alone (pwrite); the same errors as write_all.
  Status write_all_at(uint64_t offset, std::string_view bytes);
  // Asks the system to start writing `length` bytes from `offset` to the storage device now, without
  // waiting for them: a later sync() then has less left to wait for. Only a hint; nothing is reported.
  void start_writeback(uint64_t offset, uint64_t length);
  // Cuts the file to `size` bytes (or extends it with zero bytes).
  Status truncate(uint64_t size);
  // Back to the first byte.
  Status seek_to_start();
  // The size of the open file.
  Result<uint64_t> size() const;
  // The open file's metadata (fstat): which file it is, its length and write time.
  Result<FileMetadata> metadata() const;
  // Forces what was written to the storage device (fsync); the system's text on failure.
  Status sync();
  // Closes the file; an error the system reports at closing is returned (the file is closed anyway).
  Status close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The size of the file at `path` (following links); the system's text when it cannot be read.
Result<uint64_t> file_size(const std::filesystem::path& path);

// Removes the file at `path`; the system's text on failure (a missing file included).
Status remove_file(const std::filesystem::path& path);

// Writes `bytes` as the file at `path`, replacing a file that is there, so that the name shows the
// old file or the whole new one at every moment, also when the process is killed while writing: the
// bytes go to an unnamed file in the folder that is linked in when complete (a temporary name in the
// folder and a rename where the file system has no unnamed files). Not forced to disk: for files that
// are checked when they are read. On failure nothing is left behind; the error is the system's text.
Status write_file_whole(const std::filesystem::path& path, std::string_view bytes);
// The same with a copy of the file at `from` as the content.
Status copy_file_whole(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the file at `from` onto `to` (the same file system), replacing a file there, in one step.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// True when something exists at `path`; an error (a folder that cannot be searched) is returned as such.
Result<bool> path_exists(const std::filesystem::path& path);

}  // namespace launcher::platform
