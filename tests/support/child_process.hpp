#pragma once
// Runs a piece of the test in a forked child, for behaviour that changes the whole process (the
// process-wide logger, the terminate handler) and must not leak into the other tests.
#include <functional>

namespace launcher::testing {

// Forks, runs `body` in the child and ends the child with _exit(0) (99 when `body` throws).
// Returns the child's exit code, or -1 when it ended by a signal.
int run_in_child(const std::function<void()>& body);

}  // namespace launcher::testing
