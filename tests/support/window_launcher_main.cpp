// The launcher with its window, as the program's own entry runs it, for the window tests: the
// bundle comes from the file that WINDOW_LAUNCHER_BUNDLE_FILE names (a release on a free port), else
// the test bundle built in.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/executable_path.hpp"
#include "platform/memory_policy.hpp"
#include "platform/standard_streams.hpp"
#include "shared/atomic_write.hpp"
#include "shared/text_file.hpp"
#include "user/app/startup.hpp"
#include "user/runtime/crash_handler.hpp"
#include "user/runtime/logging.hpp"

int main(int argc, char** argv) {
  using namespace launcher;
  platform::reserve_standard_streams();
  platform::set_up_allocator();
  platform::capture_executable_path();
  logging::current_thread_number();
  logging::install();
  install_crash_handler();
  logging::info(logging::kLauncher, "Апдейтер запущен...");

  std::string bundle_text(BUILTIN_BUNDLE_TEXT);
  if (const char* file = std::getenv("WINDOW_LAUNCHER_BUNDLE_FILE"); file != nullptr && *file != '\0') {
    auto text = read_text_file(file, kSmallFileMaxBytes);
    if (!text) {
      logging::error(logging::kLauncher, "КРИТИЧЕСКАЯ ОШИБКА: {}", text.error());
      return 1;
    }
    bundle_text = std::move(*text);
  }
  std::vector<std::string> args(argv, argv + argc);
  Status status = run(args, bundle_text);
  if (status.ok()) return 0;
  logging::error(logging::kLauncher, "КРИТИЧЕСКАЯ ОШИБКА: {}", status.error());
  (void)write_file_atomic("fatal_error.txt", status.error());
  logging::info(logging::kLauncher, "Выход.");
  return 1;
}
