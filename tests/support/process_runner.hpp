#pragma once
// Runs a program to its end and captures what it wrote.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace launcher::testing {

struct ProcessOutput {
  int exit_code = -1;  // -1 when it ended by a signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::filesystem::path cwd;
  std::map<std::string, std::string> env_set;    // added to (or replacing in) the environment
  std::vector<std::string> env_unset;
  std::optional<std::string> stdin_text;
  bool close_stdout = false;  // the program starts with its standard output closed (`out` stays empty)
  int timeout_sec = 120;
};

ProcessOutput run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file, creating its folders.
void write_file(const std::filesystem::path& path, std::string_view contents);
// Reads a whole file ("" when missing).
std::string read_file(const std::filesystem::path& path);
// The names of what a folder holds, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace launcher::testing
