#include "platform/shell_open.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <thread>

#include "shared/os_error.hpp"
#include "support/process_runner.hpp"
#include "support/recording_script.hpp"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing::RecordingScript;
using testing::TempDir;

TEST(ShellOpen, HandsTheTargetOverAsOneArgumentWithoutAShell) {
  TempDir dir;
  RecordingScript opener(dir / "opener");
  // A shell would split this at the spaces and "&" and run the parts in $(...) and backquotes. Had
  // the touch run, the file "pwned" would exist, which is checked below.
  const std::string target = "https://korvex.example/a b?x=$(touch " + (dir / "pwned").string() + ");'q'\"&y=`id`";
  Status opened = open_with_shell(target, opener.path());
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto record = opener.wait_for_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->args, std::vector<std::string>{target});
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_TRUE(testing::child_collected(record->pid));
}

// The children of this process, finished ones not yet collected included.
std::set<long long> child_pids() {
  std::set<long long> pids;
  // Linux lists children under the thread that started them, so the lists of all threads are
  // merged; the test's own thread would not show a child started by another.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream in(testing::read_file(task.path() / "children"));
    for (long long pid = 0; in >> pid;) pids.insert(pid);
  }
  return pids;
}

TEST(ShellOpen, StartsAndCollectsASystemProgram) {
  // Makes sure that this kernel offers the list of children at all, since the wait below depends
  // on it.
  ASSERT_TRUE(fs::exists("/proc/self/task/" + std::to_string(::gettid()) + "/children"));
  const auto before = child_pids();
  ASSERT_TRUE(open_with_shell("/tmp", "/bin/true").ok());
  std::set<long long> started;
  // The opener may be finished and collected before this second look. Then the set stays empty and
  // the loop ends on its first pass, which is a correct result.
  for (long long pid : child_pids()) {
    if (before.count(pid) == 0) started.insert(pid);
  }
  // The opener ends at once; its end must be collected (a zombie stays listed until it is).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto now = child_pids();
    bool listed = false;
    for (long long pid : started) listed = listed || now.count(pid) != 0;
    if (!listed) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the opener's end was never collected";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(ShellOpen, MissingOpenerIsAnError) {
  // One opener is a full path and the other a bare name; both must fail with the same error.
  struct Case {
    fs::path opener;
  } cases[] = {{"/nonexistent/opener"}, {"korvex-no-such-opener"}};
  for (const auto& c : cases) {
    Status opened = open_with_shell("https://korvex.example/", c.opener);
    ASSERT_FALSE(opened.ok()) << c.opener;
    EXPECT_EQ(opened.error(), os_error_text(ENOENT));
  }
}

}  // namespace
}  // namespace launcher::platform
