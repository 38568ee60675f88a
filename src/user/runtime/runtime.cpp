#include "user/runtime/runtime.hpp"

#include <algorithm>

#include "user/runtime/crash_handler.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {

unsigned blocking_pool_size(unsigned processors) { return std::clamp(processors * 4U, 64U, 512U); }

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(static_cast<int>(std::max(1U, workers))),
      guard_(asio::make_work_guard(io_)),
      blocking_(std::max(1U, blocking_threads)) {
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
