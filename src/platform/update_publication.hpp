#pragma once
// Where an update source publishes the launcher for this system: the version document and the
// default launcher file below the source. Each system and machine has its own pair, so a launcher
// is never offered an executable that cannot run here.
#include <string>

namespace launcher::platform {

struct UpdatePublication {
  std::string version_document;  // "updater/linux-x86_64/version.json"
  std::string default_launcher;  // "updater/linux-x86_64/launcher"
};

// The pair for a machine name as the system reports it ("x86_64", "aarch64").
UpdatePublication update_publication_for(const std::string& machine);

// The pair for this system and the machine it runs on.
const UpdatePublication& update_publication();

}  // namespace launcher::platform
