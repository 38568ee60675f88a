#pragma once
// The asynchronous runtime: an io_context served by one thread per processor, and a pool for
// blocking work (hashing, decompression, transfers, file copies).
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace launcher {

class Runtime {
 public:
  // `workers` threads run the io_context; the blocking pool has `blocking_threads` threads. The
  // pool's threads have taken their numbers for the log lines when this returns.
  Runtime(unsigned workers, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }
  unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }

  // Stops the io_context and joins its threads; blocking work already running is waited for.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// The blocking pool's size: enough for the download workers, hashing workers and probes that run
// at once, and never more than 512.
unsigned blocking_pool_size(unsigned processors);

}  // namespace launcher
