#include "user/runtime/runtime.hpp"

#include <algorithm>
#include <latch>
#include <memory>

#include <asio/post.hpp>

#include "user/runtime/crash_handler.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {
namespace {

// Every thread of the pool takes its number for the log lines now that it has started, before the
// workers are made, rather than at its first debug line.
void number_pool_threads(asio::thread_pool& pool, unsigned threads) {
  auto all_numbered = std::make_shared<std::latch>(threads);
  unsigned posted = 0;
  try {
    for (; posted < threads; ++posted) {
      asio::post(pool, [all_numbered] {
        logging::current_thread_number();
        // Held until each thread has taken one of these tasks, so that no thread takes two.
        all_numbered->arrive_and_wait();
      });
    }
  } catch (...) {
    all_numbered->count_down(threads - posted);  // lets the tasks already posted end
    throw;
  }
  all_numbered->wait();
}

}  // namespace

unsigned blocking_pool_size(unsigned processors) { return std::clamp(processors * 4U, 64U, 512U); }

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(static_cast<int>(std::max(1U, workers))),
      guard_(asio::make_work_guard(io_)),
      blocking_(std::max(1U, blocking_threads)) {
  number_pool_threads(blocking_, std::max(1U, blocking_threads));
  threads_.reserve(std::max(1U, workers));
  try {
    for (unsigned i = 0; i < std::max(1U, workers); ++i) {
      threads_.emplace_back([this] {
        logging::current_thread_number();
        // A handler that throws is reported; the worker goes on serving the others.
        for (;;) {
          if (run_guarded([this] { io_.run(); })) break;
        }
      });
    }
  } catch (...) {
    // A thread that cannot be started fails the construction with its error; the workers already
    // running are stopped first, since destroying a joinable thread would end the process.
    shutdown();
    throw;
  }
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace launcher
