#pragma once
// Buffers of finished work, kept for the next: memory the process gets afresh costs a page fault
// per 4 KiB at its first touch, which took longer than unpacking the bytes into it. What is kept is
// bounded, so a release of large chunks does not leave a large reserve behind.
//
//   std::string buffer = shelf<std::string>().take();  // empty, with the room of an earlier one
//   ...
//   shelf<std::string>().give(std::move(buffer));
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace launcher {

template <class Buffer>
class BufferShelf {
 public:
  // The last buffer given, or an empty one.
  Buffer take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return Buffer();
    Buffer b = std::move(kept_.back());
    kept_.pop_back();
    kept_bytes_ -= b.capacity();
    return b;
  }
  // Keeps `b`, emptied, while the shelf has room for it.
  void give(Buffer b) {
    if (b.capacity() == 0) return;
    b.clear();
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kKept || kept_bytes_ + b.capacity() > kKeptBytes) return;
    kept_bytes_ += b.capacity();
    kept_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKept = 16;
  static constexpr size_t kKeptBytes = size_t{32} << 20;
  std::mutex mutex_;
  std::vector<Buffer> kept_;
  size_t kept_bytes_ = 0;
};

// The process's shelf of `Buffer`s. Safe from any thread.
template <class Buffer>
BufferShelf<Buffer>& shelf() {
  static auto* kept = new BufferShelf<Buffer>;  // never destroyed: chunks may be assembled during exit
  return *kept;
}

}  // namespace launcher
