#include "platform/detached_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/process_start.hpp"
#include "platform/shell_open.hpp"
#include "support/process_runner.hpp"
#include "support/recording_script.hpp"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing::RecordingScript;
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

// What descriptor `fd` of this process names, as the child's listing writes it.
std::string descriptor_target(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// The launcher holds connections and files that libcurl and others open without close-on-exec (a
// socket, its internal socket pair); a program it starts, the game client or the desktop's opener,
// must hold none of them: it would keep the launcher's connections open for as long as it runs.
TEST(DetachedChild, EveryStartedProgramGetsOnlyTheStandardStreams) {
  TempDir dir;
  const int file = ::open((dir / "held.txt").c_str(), O_RDWR | O_CREAT, 0644);
  int pair[2] = {-1, -1};
  ASSERT_GE(file, 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const std::vector<std::string> held = {descriptor_target(file), descriptor_target(pair[0]),
                                         descriptor_target(pair[1])};
  ASSERT_EQ(held[0], (dir / "held.txt").string());

  struct Starter {
    const char* name;
    std::function<long long(const fs::path& program)> start;  // the child's pid, 0 on failure
  } starters[] = {
      {"game client", [&](const fs::path& program) { return start_program(program, dir.path()).pid; }},
      {"opener", [&](const fs::path& program) { return open_with_shell("https://korvex.example/", program).ok() ? 1LL : 0LL; }},
      {"plain child", [&](const fs::path& program) { return start_detached_child({program, false, {}, {}}).pid; }},
  };
  for (const auto& s : starters) {
    SCOPED_TRACE(s.name);
    RecordingScript script(dir / (std::string(s.name) + ".sh"));
    ASSERT_NE(s.start(script.path()), 0);
    auto record = script.wait_for_record();
    ASSERT_TRUE(record);
    ASSERT_FALSE(record->open_files.empty());  // the listing works: the shell holds its script
    for (const auto& target : held) {
      EXPECT_EQ(std::count(record->open_files.begin(), record->open_files.end(), target), 0) << target;
    }
  }
  ::close(file);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace launcher::platform
