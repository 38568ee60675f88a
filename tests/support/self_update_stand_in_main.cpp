// Stands in for the launcher in self-update tests. Started, it appends one line to
// "stand_in_report.txt" beside its own file: "version <v> fds <open descriptors>", where <v> is
// the text after the last version marker appended to the file ("1.0" when there is none), so one
// build gives any number of versions by appending a marker and a version.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

// The marker, kept shifted by one in the program so the program's own bytes never hold it.
std::string version_marker() {
  std::string marker = "TUBOE.JO.WFSTJPO;";  // "STAND-IN-VERSION:"
  for (char& c : marker) c = static_cast<char>(c - 1);
  return marker;
}

}  // namespace

int main() {
  char own[4096];
  const ssize_t length = ::readlink("/proc/self/exe", own, sizeof(own) - 1);
  if (length <= 0) return 2;
  const std::string path(own, static_cast<size_t>(length));

  std::ifstream self(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  self.close();
  std::string version = "1.0";
  const std::string marker = version_marker();
  if (auto at = bytes.rfind(marker); at != std::string::npos) {
    const size_t start = at + marker.size();
    version = bytes.substr(start, bytes.find('\n', start) - start);
  }

  std::ostringstream fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own_fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || name == std::to_string(own_fd)) continue;
      fds << ' ' << name;
    }
    ::closedir(dir);
  }

  std::ofstream report(path.substr(0, path.rfind('/')) + "/stand_in_report.txt", std::ios::app);
  report << "version " << version << " fds" << fds.str() << "\n";
  return 0;
}
