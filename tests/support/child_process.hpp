#pragma once
// Runs a piece of the test in a forked child, for behaviour that changes the whole process (the
// process-wide logger, the terminate handler) and must not leak into the other tests.
#include <functional>

namespace launcher::testing {

// The unprivileged user that a child of a test run as root becomes to meet refusals that root
// passes (read-only folders, protected hard links).
inline constexpr unsigned kUnprivilegedUid = 65534;

// Makes the calling (child) process the unprivileged user for good; false when that fails.
bool become_unprivileged();

// True when this process is root and the kernel refuses a user a hard link to a file of another
// owner that the user may not write (fs.protected_hardlinks): how tests make link() fail the way
// it fails on a file system without hard links (FAT, exFAT).
bool links_to_others_files_refused();

// Forks, runs `body` in the child and ends the child with _exit(0) (99 when `body` throws).
// Returns the child's exit code, or -1 when it ended by a signal.
int run_in_child(const std::function<void()>& body);

}  // namespace launcher::testing
