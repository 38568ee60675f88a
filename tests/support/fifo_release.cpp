/*
 * A helper thread sleeps through the limit, then every 50 ms briefly opens and closes the FIFO's
 * write end until finish() stops it.
 */
#include "support/fifo_release.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace launcher::testing {

FifoRelease::FifoRelease(std::filesystem::path path, std::chrono::seconds limit)
    : thread_([this, path = std::move(path), limit] {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, limit, [this] { return done_; })) return;
        while (!done_) {
          // With O_NONBLOCK, opening a FIFO for writing fails while no reader has it open, so
          // success means a reader was there; the close then gives it end of file.
          const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) {
            ::close(fd);
            released_ = true;
          }
          wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; });
        }
      }) {}

FifoRelease::~FifoRelease() {
  if (thread_.joinable()) finish();
}

bool FifoRelease::finish() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  // Joining first makes it sound to read released_ without the lock.
  if (thread_.joinable()) thread_.join();
  return released_;
}

}  // namespace launcher::testing
