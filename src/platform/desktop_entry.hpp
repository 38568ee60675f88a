#pragma once
// Desktop Entry files (freedesktop.org): the launcher's shortcut on a Linux desktop. The text is
// built here by the format's quoting rules; the file is written so that it appears whole or not at
// all and never takes the place of anything already there.
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/result.hpp"

namespace launcher::platform {

struct DesktopEntry {
  std::string name;                 // Name and Comment
  std::filesystem::path program;    // Exec: the program alone, without arguments
  std::filesystem::path folder;     // Path: the working folder (empty: no Path key)
  std::filesystem::path icon;       // Icon: an image file (empty: no Icon key)
};

// A value of the string type: '\' written as "\\"; refused when it holds a control character or
// is not valid UTF-8.
Result<std::string> desktop_entry_string(std::string_view text);

// The Exec value that runs `program` with no arguments: the path in double quotes when it holds a
// reserved character (space, tab, '"', '\'', '\\', '>', '<', '~', '|', '&', ';', '$', '*', '?', '#',
// '`', '(', ')' or '='), with '"', '`', '$' and '\\' escaped by '\\' inside the quotes; '%' doubled;
// then the string-level escape of '\\'. Refused like desktop_entry_string.
Result<std::string> desktop_entry_exec(std::string_view program);

// The whole file: "[Desktop Entry]" with Type=Application, Version, Name, Comment, Exec, Path,
// Icon and Terminal=false, one key a line.
Result<std::string> desktop_entry_text(const DesktopEntry& entry);

enum class NewFileOutcome { Created, AlreadyThere };

// Writes `contents` as the new file `name` in the existing `folder` (never created): written to a
// hidden temporary name there (exclusively, never through a link), flushed, then given its name
// only if nothing of that name exists (a link, even a dangling one, counts), so a crash never
// leaves a partial file under the name. AlreadyThere when something had the name (nothing is
// changed then); the system's text on failure, with the temporary file removed.
Result<NewFileOutcome> write_new_file(const std::filesystem::path& folder, std::string_view name,
                                      std::string_view contents, unsigned mode);

}  // namespace launcher::platform
