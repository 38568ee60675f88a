#pragma once
// Pieces of a test that run in a process of their own, for behaviour that changes the whole process
// (the process-wide logger, the terminate handler, the user it runs as, its limits) or that ends it.
//
// The process is the test program started again, asked by its command line to run one registered
// body: never a forked copy of the running test, whose other threads (a fixture's runtime, the
// sanitizer's own) may hold locks at the fork that the copy would then wait on for ever.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/process_runner.hpp"

namespace launcher::testing {

// The unprivileged user that a child of a test run as root becomes to meet refusals that root
// passes (read-only folders, protected hard links).
inline constexpr unsigned kUnprivilegedUid = 65534;

// Makes the calling (child) process the unprivileged user for good; false when that fails.
bool become_unprivileged();

// Gives `path` to the unprivileged user when this process is root, so that a child that becomes
// that user owns it; false when that fails.
bool hand_to_unprivileged(const std::filesystem::path& path);

// True when this process is root and the kernel refuses a user a hard link to a file of another
// owner that the user may not write (fs.protected_hardlinks): how tests make link() fail the way
// it fails on a file system without hard links (FAT, exFAT).
bool links_to_others_files_refused();

// A body gets the arguments its test passed and returns the child's exit code. A body that throws
// ends the child with 99. The child ends with flushed streams and _exit, whatever threads still run.
using ChildBody = int (*)(const std::vector<std::string>& args);

// Registers a body under a name of its own; used through LAUNCHER_CHILD_BODY at static initialisation.
bool register_child_body(const char* name, ChildBody body);

// Defines a body: LAUNCHER_CHILD_BODY(LogToFiles) { ...; return 0; } (`args` in scope).
#define LAUNCHER_CHILD_BODY(name)                                                                            \
  int name##_child_body(const std::vector<std::string>& args);                                               \
  [[maybe_unused]] const bool name##_child_body_registered =                                                 \
      ::launcher::testing::register_child_body(#name, &name##_child_body);                                   \
  int name##_child_body([[maybe_unused]] const std::vector<std::string>& args)

// Starts this test program again to run the body registered as `name` with `args`, waits for its
// end and returns its exit code (-1 when it ended by a signal) and what it wrote.
ProcessOutput run_child(std::string_view name, const std::vector<std::string>& args = {},
                        const ProcessOptions& options = {});

// For the test program's main: when the command line asks for a body, runs it and ends the process;
// otherwise returns.
void run_child_body_if_asked(int argc, char** argv);

}  // namespace launcher::testing
