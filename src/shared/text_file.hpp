#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/result.hpp"

namespace launcher {

// The refusal of bytes that are not UTF-8 where text is read.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// Reads a whole regular file as UTF-8 text; the system's error text on failure, and kNotUtf8Text
// for bytes that are not UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Reads a whole regular file's bytes; the system's error text on failure (a folder is an error).
Result<std::string> read_binary_file(const std::filesystem::path& path);

// A file read front to back in pieces, for readers that need never hold all of it.
class FileReader {
 public:
  // Opens a file for reading (a folder is an error); the system's error text.
  static Result<FileReader> open(const std::filesystem::path& path);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // The file's length when it was opened.
  size_t length() const { return length_; }
  // Reads the next bytes into `buffer`, as many as there are up to `capacity`: 0 at the end.
  Result<size_t> read(char* buffer, size_t capacity);

 private:
  FileReader(int fd, size_t length) : fd_(fd), length_(length) {}

  int fd_ = -1;
  size_t length_ = 0;
};

}  // namespace launcher
