#pragma once
// Plain file access for code that streams large files: an open file with reads and whole writes that
// report the system's error text, and the few path operations the streaming code needs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "shared/result.hpp"

namespace launcher::platform {

// The text of a write that the system accepted without taking a single byte.
inline constexpr std::string_view kWriteZeroText = "failed to write whole buffer";

class File {
 public:
  enum class Mode {
    Read,            // read only; the file must exist
    Append,          // write at the end; the file must exist
    CreateTruncate,  // write; created when missing, emptied when present
  };

  // Opens `path`; the error is the system's text ("No such file or directory (os error 2)").
  static Result<File> open(const std::filesystem::path& path, Mode mode);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }

  // Up to `size` bytes into `buffer`; 0 at the end of the file. A read interrupted by a signal is
  // repeated.
  Result<size_t> read(char* buffer, size_t size);
  // All of `bytes`, in as many system writes as it takes. A write that takes no byte fails with
  // kWriteZeroText.
  Status write_all(std::string_view bytes);
  // Back to the first byte.
  Status seek_to_start();
  // The size of the open file.
  Result<uint64_t> size() const;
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

// True when something exists at `path`; an error (a folder that cannot be searched) is returned as such.
Result<bool> path_exists(const std::filesystem::path& path);

}  // namespace launcher::platform
