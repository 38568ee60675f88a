/*
 * Turns the outcome of starting a detached child into the caller's result and gathers the system's
 * functions in one table. Failures come back as values: a nonzero child error becomes text, and
 * path resolution reports through an error code instead of throwing.
 */
#include "platform/process_start.hpp"

#include <system_error>

#include "platform/detached_child.hpp"
#include "shared/os_error.hpp"

namespace launcher::platform {

StartResult start_program(const std::filesystem::path& program, const std::filesystem::path& working_folder) {
  DetachedChildRequest request;
  request.program = program;
  request.working_folder = working_folder;
  DetachedChild child = start_detached_child(request);
  // The pid is 0 here, so look at the kind before using it.
  if (child.error != 0) return {StartKind::Failed, 0, os_error_text(child.error)};
  return {StartKind::Started, child.pid, {}};
}

Result<std::filesystem::path> full_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return os_error(ec);
  return resolved;
}

long long shell_start(const std::filesystem::path&, const std::filesystem::path&, std::string_view) { return 0; }

ProcessStarter system_process_starter() { return {start_program, full_path, shell_start}; }

}  // namespace launcher::platform
