#include "platform/detached_child.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "support/process_runner.hpp"
#include "support/recording_script.hpp"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The value of one "Name:\tvalue" line of a /proc status text.
std::string status_field(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return {};
}

// The runtime's threads block every signal; a child started from one must not inherit that mask
// (a game that ignores its stop signals), nor an ignored SIGPIPE.
TEST(DetachedChild, StartsWithCleanSignalStateFromAnyThread) {
  TempDir dir;
  const fs::path copy = dir / "status";
  DetachedChild child;
  struct sigaction old_pipe {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  std::thread([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // cp reads the status of its own process.
    child = start_detached_child({"/bin/cp", false, {"/proc/self/status", copy.string()}, dir.path()});
  }).join();
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_EQ(child.error, 0);
  ASSERT_TRUE(testing::child_collected(child.pid));

  std::string status = testing::read_file(copy);
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status_field(status, "SigBlk"), "0000000000000000");
  EXPECT_EQ(std::stoull(status_field(status, "SigIgn"), nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u);
}

}  // namespace
}  // namespace launcher::platform
