#pragma once
// Starting a child program without waiting for it (POSIX systems). The child's end is collected
// on a background thread, so no finished child is left behind as a zombie.
#include <filesystem>
#include <string>
#include <vector>

namespace launcher::platform {

struct DetachedChildRequest {
  // The program. A relative path counts from the launcher's current folder (not from
  // `working_folder`); with `search_path`, a bare name is looked up in PATH instead.
  std::filesystem::path program;
  bool search_path = false;
  // Arguments after the program's own name (argv[0] is the path that is run, or the bare name
  // that was looked up).
  std::vector<std::string> arguments;
  // The child's working folder; empty keeps the launcher's current folder.
  std::filesystem::path working_folder;
};

struct DetachedChild {
  long long pid = 0;  // the new process, when `error` is 0
  int error = 0;      // errno value of the failed start
};

// Starts the child with the launcher's environment and standard streams, an empty signal mask and
// the default action for SIGPIPE (whatever thread starts it), and returns at once. The child gets
// no other descriptor of the launcher, also none that other code (libcurl's sockets, say) opened
// without close-on-exec.
DetachedChild start_detached_child(const DetachedChildRequest& request);

}  // namespace launcher::platform
