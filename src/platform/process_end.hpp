#pragma once
// Ending the whole process at once from any thread.
namespace launcher::platform {

// Flushes the standard streams (C and C++) and ends the process with `code` without running
// static destructors or exit handlers: other threads (the window, the runtime) may still be running
// and must not see the program's globals torn down under them.
[[noreturn]] void end_process_now(int code);

}  // namespace launcher::platform
