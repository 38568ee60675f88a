/*
 * Runs named functions in a fresh process by starting the test executable again. Bodies are
 * registered under a name, run_child passes that name behind a flag, and run_child_body_if_asked
 * finds it in the new process, runs it and exits with its result. Helpers for dropping root rights
 * stand beside this.
 */
#include "support/child_process.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

namespace launcher::testing {
namespace {

constexpr std::string_view kChildFlag = "--launcher-test-child";

// Built on first use, so a registration during static initialisation finds the map ready. The
// transparent comparator allows lookup by string_view.
std::map<std::string, ChildBody, std::less<>>& bodies() {
  static std::map<std::string, ChildBody, std::less<>> registered;
  return registered;
}

[[noreturn]] void end_child(int code) {
  // _exit does not flush stdio buffers, so output still held there would be lost.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

bool become_unprivileged() {
  // The group goes first: once the user id is no longer root, changing the group would be refused.
  return ::setresgid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) == 0 &&
         ::setresuid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) == 0;
}

bool hand_to_unprivileged(const std::filesystem::path& path) {
  // Without root there is no change of owner to make, and that counts as success.
  return ::geteuid() != 0 || ::chown(path.c_str(), kUnprivilegedUid, kUnprivilegedUid) == 0;
}

bool links_to_others_files_refused() {
  if (::geteuid() != 0) return false;
  std::ifstream setting("/proc/sys/fs/protected_hardlinks");
  int value = 0;
  // An unreadable setting gives false.
  return setting >> value && value == 1;
}

bool register_child_body(const char* name, ChildBody body) {
  if (!bodies().emplace(name, body).second) {
    std::fprintf(stderr, "two child bodies are named %s\n", name);
    std::abort();
  }
  return true;
}

ProcessOutput run_child(std::string_view name, const std::vector<std::string>& args, const ProcessOptions& options) {
  // Fails in the parent, before a process is started.
  if (!bodies().contains(name)) throw std::logic_error("no child body named " + std::string(name));
  std::vector<std::string> argv = {std::filesystem::read_symlink("/proc/self/exe").string(), std::string(kChildFlag),
                                   std::string(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}

void run_child_body_if_asked(int argc, char** argv) {
  // An ordinary test run returns here; with the flag present this function does not return.
  if (argc < 3 || argv[1] != kChildFlag) return;
  const auto found = bodies().find(std::string_view(argv[2]));
  if (found == bodies().end()) {
    std::fprintf(stderr, "no child body named %s\n", argv[2]);
    end_child(98);
  }
  const std::vector<std::string> args(argv + 3, argv + argc);
  int code = 0;
  try {
    code = found->second(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child body %s threw: %s\n", argv[2], e.what());
    // 99 marks a body that threw, 98 an unknown name, so a body should not return either.
    code = 99;
  } catch (...) {
    code = 99;
  }
  end_child(code);
}

}  // namespace launcher::testing
