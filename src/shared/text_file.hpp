#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/result.hpp"

namespace launcher {

// The refusal of bytes that are not UTF-8 where text is read.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// The cap of the small files the launcher and the player keep: the configuration, the player's
// settings and seen items, the window's place, preview files and pages, the desktop's folder list.
// Far above what any of them holds (a picture written into a preview file as a data URL included).
inline constexpr uint64_t kSmallFileMaxBytes = uint64_t{16} * 1024 * 1024;

// Every reader below reads only a regular file (links followed) of at most its cap, so that a name
// that stands for something else never holds or fills the reader: the file is opened without
// waiting (a FIFO's open would wait for a writer), and a FIFO, a device or a socket is refused at
// once with a text that names what it is (not_regular_file_text). A folder is refused with the
// system's text ("Is a directory (os error 21)"); a file over the cap, also one that grows past it
// while it is read, with over_size_limit_text. Other failures are the system's text.

// Reads a whole file as UTF-8 text; kNotUtf8Text for bytes that are not UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path, uint64_t max_bytes);

// Reads a whole file's bytes.
Result<std::string> read_binary_file(const std::filesystem::path& path, uint64_t max_bytes);

// A file read front to back in pieces, for readers that need never hold all of it.
class FileReader {
 public:
  // Opens a file for reading, of at most `max_bytes`.
  static Result<FileReader> open(const std::filesystem::path& path, uint64_t max_bytes);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // The file's length when it was opened.
  size_t length() const { return length_; }
  // Reads the next bytes into `buffer`, as many as there are up to `capacity`: 0 at the end. Past
  // the cap (the file grew), the refusal of the cap.
  Result<size_t> read(char* buffer, size_t capacity);

 private:
  FileReader(int fd, size_t length, uint64_t max_bytes) : fd_(fd), length_(length), max_bytes_(max_bytes) {}

  int fd_ = -1;
  size_t length_ = 0;
  uint64_t max_bytes_ = 0;
  uint64_t consumed_ = 0;
};

}  // namespace launcher
