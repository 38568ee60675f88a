/*
 * Turns an exception into text with a source location, logs it and replaces panic.txt with it; the
 * terminate hook takes the same path, then ends the process with status 101.
 */
#include "user/runtime/crash_handler.hpp"

#include <cstdlib>
#include <mutex>

#include "shared/atomic_write.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {

void crash_handler(std::string_view description) {
  logging::error(logging::kLauncher, "ПАНИКА ПОТОКА: {}", description);
  // Two failing threads each write the file; the replacing rename keeps one description whole.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  (void)write_file_atomic("panic.txt", description);
}

// `where` is the place that reports or guards the failure, not the throw site; rethrowing is only
// the way to reach the message.
std::string describe_failure(std::exception_ptr error, const std::source_location& where) {
  std::string message;
  try {
    if (error) std::rethrow_exception(error);
    message = "unknown failure";
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "non-standard exception";
  }
  return std::string("panicked at ") + where.file_name() + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column()) + ":\n" + message;
}

void report_failure(std::exception_ptr error, const std::source_location& where) {
  crash_handler(describe_failure(std::move(error), where));
}

void install_crash_handler() {
  std::set_terminate([] {
    report_failure(std::current_exception());
    // _Exit skips static destructors and atexit handlers, which could clash with threads still
    // running.
    std::_Exit(101);
  });
}

}  // namespace launcher
