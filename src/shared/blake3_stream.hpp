#pragma once
// A BLAKE3 digest (standard unkeyed hash, 32-byte output) of bytes that arrive piece by piece, as 64
// lowercase hexadecimal digits.
#include <memory>
#include <string>
#include <string_view>

namespace launcher {

class Blake3Stream {
 public:
  Blake3Stream();
  ~Blake3Stream();
  Blake3Stream(const Blake3Stream&) = delete;
  Blake3Stream& operator=(const Blake3Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far; more bytes may follow.
  std::string hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace launcher
