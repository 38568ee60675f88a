#pragma once
// Writes through a buffer of fixed capacity to an open file: small writes gather in the buffer, a
// write at least as large as the buffer goes straight to the file. Nothing is written at
// destruction: the owner calls flush() and looks at its result, so no lost tail goes unnoticed.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/file_io.hpp"
#include "shared/result.hpp"

namespace launcher::platform {

class BufferedWriter {
 public:
  BufferedWriter(File& file, size_t capacity) : file_(file), capacity_(capacity) { buffer_.reserve(capacity); }

  Status write(std::string_view bytes);
  // Writes what the buffer holds. On failure the buffer is emptied all the same.
  Status flush();
  size_t buffered() const { return buffer_.size(); }

 private:
  File& file_;
  size_t capacity_;
  std::string buffer_;
};

}  // namespace launcher::platform
