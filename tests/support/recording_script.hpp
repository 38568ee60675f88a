#pragma once
// A shell script that stands in for a started program: it records its process id, working folder,
// arguments and open descriptors into a file, counts its runs, then ends. Also: waiting for a child's end to be
// collected.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace launcher::testing {

struct ScriptRecord {
  long long pid = 0;
  std::string cwd;  // physical working folder
  std::vector<std::string> args;
  // What each descriptor above the standard streams names ("/path", "socket:[123]", "pipe:[45]"):
  // the script's shell's own (its script, the pipe of the command that lists them) and whatever
  // the program was started with.
  std::vector<std::string> open_files;
};

class RecordingScript {
 public:
  // Writes an executable script at `path` that records into `path` + ".record".
  explicit RecordingScript(std::filesystem::path path);
  const std::filesystem::path& path() const { return path_; }
  // Waits (generously) for the script's record; nothing when it never came.
  std::optional<ScriptRecord> wait_for_record(std::chrono::seconds limit = std::chrono::seconds(30)) const;
  // Whether a record exists already.
  bool ran() const;
  // How many times it has run so far (the record holds the last run only).
  int runs() const;

 private:
  std::filesystem::path path_;
  std::filesystem::path record_;
  std::filesystem::path runs_;
};

// Waits until process `pid`, a child of this process (or of `parent` when given), is gone (its end
// collected, not a zombie). False when it still exists, or is a zombie, after `limit`.
bool child_collected(long long pid, std::chrono::seconds limit = std::chrono::seconds(20), long long parent = 0);

}  // namespace launcher::testing
