#pragma once
// Temporary names beside a file that is about to be replaced: "<stem>-<process id>-<n>", made only
// where nothing stands, and read back by the start-up clean-ups that remove what a killed process
// left.
#include <filesystem>
#include <optional>
#include <string_view>

#include "shared/result.hpp"

namespace launcher {

struct TemporaryFile {
  int fd = -1;  // open for writing, close-on-exec; the caller closes it
  std::filesystem::path path;
};

// Creates a new file `stem` + "-<process id>-<n>" (`stem` is the folder and the start of the name)
// with permission bits `mode` (less the umask), never opening anything that is already there. A
// name that is taken, by a file another process left (a killed one, or one with the same process
// id in another process namespace) or by one still at work, is skipped for the next `n`; `n`
// counts on within the process for every stem. The error is the system's text.
Result<TemporaryFile> create_temporary_file(const std::filesystem::path& stem, unsigned mode);

// create_temporary_file for a file that replaces `target`: "<target>.tmp-<process id>-<n>".
Result<TemporaryFile> create_temporary_file_for(const std::filesystem::path& target, unsigned mode);

// The process id in `name` when it is a name that create_temporary_file gives for a stem whose
// file name is `stem_name`; nothing otherwise.
std::optional<long long> temporary_file_process(std::string_view name, std::string_view stem_name);

}  // namespace launcher
