/*
 * Reads the /proc/self/exe link once, on the first call of either function from whichever thread,
 * and leaves the path empty if that fails.
 */
#include "platform/executable_path.hpp"

#include <mutex>
#include <system_error>

namespace launcher::platform {
namespace {
std::filesystem::path g_path;
std::once_flag g_once;
}  // namespace

void capture_executable_path() {
  std::call_once(g_once, [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) g_path = p;
  });
}

const std::filesystem::path& executable_path() {
  capture_executable_path();
  return g_path;
}

}  // namespace launcher::platform
