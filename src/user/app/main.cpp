// Process entry of the launcher.
#include <string>
#include <vector>

#include "platform/executable_path.hpp"
#include "platform/executable_replace.hpp"
#include "platform/memory_policy.hpp"
#include "platform/standard_streams.hpp"
#include "shared/atomic_write.hpp"
#include "user/runtime/crash_handler.hpp"
#include "user/runtime/logging.hpp"
#include "user/app/startup.hpp"

int main(int argc, char** argv) {
  using namespace launcher;
  // Before anything opens a file: started with a closed standard stream, the next file opened
  // would take its descriptor and get the log lines.
  platform::reserve_standard_streams();
  platform::set_up_allocator();
  if (platform::finish_replacement_helper(argc, argv)) return 0;
  platform::capture_executable_path();
  logging::current_thread_number();
  logging::install();
  install_crash_handler();
  logging::info(logging::kLauncher, "Апдейтер запущен...");

  std::vector<std::string> args(argv, argv + argc);
  Status status = run(args);
  if (status.ok()) return 0;

  logging::error(logging::kLauncher, "КРИТИЧЕСКАЯ ОШИБКА: {}", status.error());
  (void)write_file_atomic("fatal_error.txt", status.error());
  logging::info(logging::kLauncher, "Выход.");
  return 1;
}
