#pragma once
// Whether a downloaded file can run here in place of the running launcher: checked from the file's
// header before anything is replaced, so a wrong download (an executable for another system or
// machine) never takes the launcher's place.
#include <filesystem>
#include <string_view>

#include "platform/staging_file.hpp"
#include "shared/result.hpp"

namespace launcher::platform {

// The header bytes as they are read (at least 64 for an ELF header; fewer when the file is short).
// Fails with the reason, in words for the player: not an ELF executable (a Windows executable is
// named as such), another class (32/64-bit), byte order or machine than `running_header`, or a type
// that cannot be started.
Status check_executable_header(std::string_view candidate_header, std::string_view running_header);

// check_executable_header of the staging file against the executable at `running_executable`.
// A header of the running file that cannot be read fails with the system's text.
Status check_executable_format(const StagingFile& candidate, const std::filesystem::path& running_executable);

}  // namespace launcher::platform
