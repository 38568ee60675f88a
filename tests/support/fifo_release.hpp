#pragma once
// For tests of readers that must never wait on a FIFO: after a limit, opens the FIFO for writing
// (again and again until stopped), so that a reader that waits for a writer is let go at the end of
// the file and the test ends with a failure instead of hanging.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace launcher::testing {

class FifoRelease {
 public:
  FifoRelease(std::filesystem::path path, std::chrono::seconds limit);
  ~FifoRelease();
  FifoRelease(const FifoRelease&) = delete;
  FifoRelease& operator=(const FifoRelease&) = delete;

  // Stops the release; whether a reader had to be let go.
  bool finish();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace launcher::testing
