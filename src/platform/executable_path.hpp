#pragma once
// The path of the running executable, captured once at start: after the executable has been
// replaced on disk the system no longer reports its original path.
#include <filesystem>

namespace launcher::platform {

// Reads the running executable's path; called once, first thing in main. Later calls keep the
// first value.
void capture_executable_path();

// The captured path (empty when capture failed or was never done).
const std::filesystem::path& executable_path();

}  // namespace launcher::platform
