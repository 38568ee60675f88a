/*
 * Builds both published paths from one folder name; an empty machine name gives
 * "updater/linux-unknown".
 */
#include "platform/update_publication.hpp"

#include "platform/system_info.hpp"

namespace launcher::platform {

UpdatePublication update_publication_for(const std::string& machine) {
  const std::string folder = "updater/linux-" + (machine.empty() ? std::string("unknown") : machine);
  return {folder + "/version.json", folder + "/launcher"};
}

const UpdatePublication& update_publication() {
  // Computed on the first call and kept, so the returned reference stays valid.
  static const UpdatePublication publication = update_publication_for(machine_name());
  return publication;
}

}  // namespace launcher::platform
