#include "user/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/post.hpp>

#include "user/runtime/logging.hpp"

namespace launcher {
namespace {

// The number that the log lines of a task on the pool would carry.
unsigned number_on(asio::thread_pool& pool) {
  std::promise<unsigned> number;
  asio::post(pool, [&number] { number.set_value(logging::current_thread_number()); });
  return number.get_future().get();
}

// Threads are numbered in the order they were made: the pool's threads, made with the runtime,
// carry lower numbers than a thread made afterwards, however late they first write a debug line.
TEST(Runtime, PoolThreadsAreNumberedWhenTheRuntimeIsMade) {
  Runtime runtime(1, 3);
  unsigned later = 0;
  std::thread([&later] { later = logging::current_thread_number(); }).join();
  for (int i = 0; i < 6; ++i) EXPECT_LT(number_on(runtime.blocking()), later);
}

}  // namespace
}  // namespace launcher
