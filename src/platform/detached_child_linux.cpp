#include "platform/detached_child.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace launcher::platform {
namespace {

// Collects the child's exit status once it ends. A waiter thread per child keeps this free of
// any process-wide SIGCHLD handling that other code might rely on.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be made: the finished child stays a zombie until the launcher ends, which is
    // harmless compared to failing a start that already happened.
  }
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

DetachedChild start_detached_child(const DetachedChildRequest& request) {
  std::filesystem::path program = request.program;
  // The child changes its folder before it runs the program, so a relative program path would be
  // looked up from the new folder; anchor it to the current folder first.
  if (!request.search_path || program.has_parent_path()) {
    std::error_code ec;
    program = std::filesystem::absolute(program, ec);
    if (ec) return {0, ec.value()};
  }

  SpawnSetup setup;
  if (!request.working_folder.empty()) {
    int rc = posix_spawn_file_actions_addchdir_np(&setup.actions_, request.working_folder.c_str());
    if (rc != 0) return {0, rc};
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3); rc != 0) return {0, rc};
  // Threads of the runtime block every signal; the child must not inherit that mask, nor an
  // ignored SIGPIPE.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr_, &empty_mask);
  posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string name = request.search_path ? request.program.string() : program.string();
  std::vector<std::string> args;
  args.reserve(request.arguments.size() + 1);
  args.push_back(name);
  args.insert(args.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = request.search_path
               ? posix_spawnp(&pid, program.c_str(), &setup.actions_, &setup.attr_, argv.data(), environ)
               : posix_spawn(&pid, program.c_str(), &setup.actions_, &setup.attr_, argv.data(), environ);
  if (rc != 0) return {0, rc};
  reap_in_background(pid);
  return {static_cast<long long>(pid), 0};
}

}  // namespace launcher::platform
