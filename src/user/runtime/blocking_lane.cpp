#include "user/runtime/blocking_lane.hpp"

#include <asio/post.hpp>

namespace launcher {

std::shared_ptr<BlockingLane> BlockingLane::make(asio::thread_pool& pool, size_t width) {
  return std::shared_ptr<BlockingLane>(new BlockingLane(pool, width));
}

void BlockingLane::push(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(job));
    if (running_ >= width_) return;
    ++running_;
  }
  try {
    asio::post(pool_, [lane = shared_from_this()] { lane->drain(); });
  } catch (...) {
    // Without a pool thread the lane's jobs run here rather than never.
    drain();
  }
}

size_t BlockingLane::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void BlockingLane::drain() {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        --running_;
        return;
      }
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    try {
      job->run();
    } catch (...) {
      // As on the pool itself: the exception ends this thread's turn; the next job given to the lane
      // starts another.
      std::lock_guard lock(mutex_);
      --running_;
      throw;
    }
  }
}

}  // namespace launcher
