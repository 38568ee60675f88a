#pragma once
// A one-way gate between threads: closed until opened (opening it again changes nothing); waiters
// wait until then.
#include <condition_variable>
#include <mutex>

namespace launcher::testing {

class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace launcher::testing
