/*
 * Starts the opener as a detached child and reports only whether that start worked; how the opener
 * itself fares later never reaches the caller.
 */
#include "platform/shell_open.hpp"

#include "platform/detached_child.hpp"
#include "shared/os_error.hpp"

namespace launcher::platform {

Status open_with_shell(std::string_view target, const std::filesystem::path& opener) {
  DetachedChildRequest request;
  request.program = opener;
  request.search_path = true;
  request.arguments.emplace_back(target);
  DetachedChild child = start_detached_child(request);
  if (child.error != 0) return os_error(child.error);
  return {};
}

}  // namespace launcher::platform
