/*
 * Passes bytes to the file in call order, emptying the buffer before a write that would overfill
 * it.
 */
#include "platform/buffered_writer.hpp"

namespace launcher::platform {

Status BufferedWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > capacity_) {
    if (Status s = flush(); !s.ok()) return s;
  }
  // The buffer is already empty on this path: with capacity 8, 3 held plus 8 new exceeds 8 and
  // flushes above.
  if (bytes.size() >= capacity_) return file_.write_all(bytes);
  buffer_.append(bytes);
  return {};
}

Status BufferedWriter::flush() {
  if (buffer_.empty()) return {};
  Status s = file_.write_all(buffer_);
  buffer_.clear();
  return s;
}

}  // namespace launcher::platform
