/*
 * Tests the channel that takes commands from any thread to a receiving coroutine. Commands arrive
 * in the order sent, the receiver's wait ends when the last sender copy is gone, and a send
 * reports failure once the receiver is destroyed.
 */
#include "user/channels/worker_command_channel.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "user/runtime/runtime.hpp"

namespace launcher {
namespace {

// Receives until the channel closes and returns the full_scan flags of the StartCheck commands.
asio::awaitable<std::vector<int>> receive_all(WorkerCommandReceiver& receiver) {
  std::vector<int> seen;
  // An empty result means the channel is closed, and that is the only way out of this loop. The
  // receiver is held by reference and must outlive the coroutine.
  while (auto c = co_await receiver.receive()) {
    if (auto* check = std::get_if<WorkerCommand::StartCheck>(&c->value)) seen.push_back(check->full_scan ? 1 : 0);
  }
  co_return seen;
}

TEST(WorkerCommandChannel, KeepsOrderFromAnotherThreadAndClosesWithTheLastSender) {
  Runtime runtime(2, 1);
  auto [sender, receiver] = make_worker_command_channel(runtime.io().get_executor());
  std::promise<std::vector<int>> result;
  asio::co_spawn(runtime.io(), receive_all(receiver), [&](std::exception_ptr e, std::vector<int> seen) {
    if (e) {
      result.set_exception(e);
    } else {
      result.set_value(std::move(seen));
    }
  });
  std::vector<int> expected;
  std::thread producer([&expected, s = sender] {
    // The expected list is written on this thread and read by the test only after join, so it
    // needs no lock.
    for (int i = 0; i < 2000; ++i) {
      EXPECT_TRUE(s.send(WorkerCommand{WorkerCommand::StartCheck{i % 3 == 0}}));
      expected.push_back(i % 3 == 0 ? 1 : 0);
    }
  });
  producer.join();  // the thread's copy of the sender is gone; this one still holds the channel open
  auto future = result.get_future();
  // The coroutine must still be waiting here; finishing early would mean the channel closed with a
  // sender alive.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  sender.reset();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get(), expected);
}

TEST(WorkerCommandChannel, SendFailsOnceTheReceiverIsGone) {
  asio::io_context io;
  auto channel = make_worker_command_channel(io.get_executor());
  WorkerCommandSender sender = channel.first;
  EXPECT_TRUE(sender.send(WorkerCommand{WorkerCommand::Cancel{}}));
  {
    WorkerCommandReceiver gone = std::move(channel.second);
    // The queued command can be taken without running the io_context.
    EXPECT_TRUE(gone.try_receive().has_value());
  }
  EXPECT_FALSE(sender.send(WorkerCommand{WorkerCommand::Exit{}}));
  EXPECT_FALSE(WorkerCommandSender().send(WorkerCommand{WorkerCommand::Exit{}}));
}

}  // namespace
}  // namespace launcher
