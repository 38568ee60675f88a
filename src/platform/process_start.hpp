#pragma once
// Starting the game client: a new process with no arguments in a given working folder, and the
// hand-over to the system shell for a client that demands elevated rights. The functions are
// gathered in `ProcessStarter` so callers can be given another implementation (tests).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shared/result.hpp"

namespace launcher::platform {

enum class StartKind {
  Started,            // the process runs; `pid` is set
  ElevationRequired,  // the system refused because the program demands administrator rights
  Failed,             // any other refusal; `error_text` is the system's text
};

struct StartResult {
  StartKind kind = StartKind::Failed;
  long long pid = 0;
  std::string error_text;
};

// Starts `program` with no arguments and `working_folder` as its working folder (empty: the current
// folder); it inherits the environment and standard streams, and no other open file of the
// launcher. Returns without waiting; the launcher keeps no handle to the process. A relative
// `program` counts from the current folder. Linux never reports ElevationRequired.
StartResult start_program(const std::filesystem::path& program, const std::filesystem::path& working_folder);

// The full canonical form of an existing path, as the shell accepts it; the system's error text on
// failure.
Result<std::filesystem::path> full_path(const std::filesystem::path& path);

// Hands `file` to the system shell with `verb` ("" for the default action, "runas" for the
// elevation prompt), no parameters, `working_folder` as working folder, shown normally. Returns
// the shell's code; above 32 is success. Linux has no such hand-over and always returns 0; it is
// reached only after ElevationRequired, which Linux never reports.
long long shell_start(const std::filesystem::path& file, const std::filesystem::path& working_folder,
                      std::string_view verb);

struct ProcessStarter {
  std::function<StartResult(const std::filesystem::path& program, const std::filesystem::path& working_folder)> start;
  std::function<Result<std::filesystem::path>(const std::filesystem::path& path)> full_path;
  std::function<long long(const std::filesystem::path& file, const std::filesystem::path& working_folder,
                          std::string_view verb)>
      shell_start;
};

// The system's implementation: the three functions above.
ProcessStarter system_process_starter();

}  // namespace launcher::platform
