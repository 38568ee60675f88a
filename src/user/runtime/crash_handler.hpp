#pragma once
// Fatal errors of any thread or task: logged and written to "panic.txt" in the current folder.
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace launcher {

// Logs "ПАНИКА ПОТОКА: {}" and replaces "panic.txt" with the description. Returns; the caller
// ends only the failing thread or task.
void crash_handler(std::string_view description);

// The description of a failure: its location and, on the next line, its message.
std::string describe_failure(std::exception_ptr error, const std::source_location& where);

// Reports an exception that ended a thread or task body.
void report_failure(std::exception_ptr error, const std::source_location& where = std::source_location::current());

// Runs a thread or task body; an exception that escapes it is reported and swallowed.
// Returns false when the body failed.
template <class F>
bool run_guarded(F&& body, const std::source_location& where = std::source_location::current()) {
  try {
    body();
    return true;
  } catch (...) {
    report_failure(std::current_exception(), where);
    return false;
  }
}

// Completion handler for a task started with asio::co_spawn: a task that ended with an exception
// is reported like a failing thread (asio::detached would drop the exception unseen); its result,
// if any, is discarded.
//   asio::co_spawn(runtime.io(), task(), report_if_failed());
inline auto report_if_failed(const std::source_location& where = std::source_location::current()) {
  return [where](std::exception_ptr error, auto&&...) {
    if (error) report_failure(std::move(error), where);
  };
}

// Makes an exception that escapes everything else a reported fatal error too.
void install_crash_handler();

}  // namespace launcher
