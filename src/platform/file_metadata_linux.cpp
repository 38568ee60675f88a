#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_metadata.hpp"
#include "shared/os_error.hpp"

namespace launcher::platform {
namespace {

// Seconds rounded down and the nanoseconds past them. The kernel keeps tv_nsec in
// 0..999,999,999, so tv_sec is already the floor; a value outside that range is brought into it so
// that the seconds stay rounded down before 1970 as well.
void split_time(const struct timespec& t, int64_t& sec, uint32_t& nsec) {
  int64_t s = t.tv_sec;
  int64_t ns = t.tv_nsec;
  s += ns / 1'000'000'000;
  ns %= 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    s -= 1;
  }
  sec = s;
  nsec = static_cast<uint32_t>(ns);
}

FileMetadata from_stat(const struct stat& st) {
  FileMetadata out;
  out.length = static_cast<uint64_t>(st.st_size);
  out.regular_file = S_ISREG(st.st_mode);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  split_time(st.st_mtim, out.modified_unix_sec, out.modified_nsec);
  split_time(st.st_ctim, out.changed_unix_sec, out.changed_nsec);
  return out;
}

// Folder handles a reader keeps: enough for the files of a release taken in manifest order (which
// groups them by folder), few enough that several readers stay far below the descriptor limit.
constexpr size_t kMaxFolderHandles = 8;

}  // namespace

Result<FileMetadata> read_file_metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_error(os_error_text(errno));
  return from_stat(st);
}

FolderMetadataReader::~FolderMetadataReader() {
  for (const Folder& f : folders_) {
    if (f.handle >= 0) ::close(f.handle);
  }
}

Result<FileMetadata> FolderMetadataReader::read(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const size_t slash = text.rfind('/');
  // A bare name, a name in the root folder, or a path that ends in a separator or a dot component:
  // resolved whole, as before.
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) return read_file_metadata(path);
  const std::string_view name = std::string_view(text).substr(slash + 1);
  if (name == "." || name == "..") return read_file_metadata(path);
  const std::string_view folder = std::string_view(text).substr(0, slash);

  size_t found = folders_.size();
  for (size_t i = 0; i < folders_.size(); ++i) {
    if (folders_[i].path == folder) {
      found = i;
      break;
    }
  }
  if (found == folders_.size()) {
    Folder f;
    f.path.assign(folder);
    f.handle = ::open(f.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (f.handle < 0) f.open_error = errno;
    if (folders_.size() == kMaxFolderHandles) {
      if (folders_.back().handle >= 0) ::close(folders_.back().handle);
      folders_.pop_back();
    }
    folders_.insert(folders_.begin(), std::move(f));
    found = 0;
  } else if (found != 0) {
    std::rotate(folders_.begin(), folders_.begin() + static_cast<std::ptrdiff_t>(found),
                folders_.begin() + static_cast<std::ptrdiff_t>(found) + 1);
    found = 0;
  }
  const Folder& f = folders_[found];
  // A folder that is missing, or is a file, fails every file in it the way a stat of the file does.
  if (f.handle < 0) return make_error(os_error_text(f.open_error));
  struct stat st {};
  const std::string file(name);
  if (::fstatat(f.handle, file.c_str(), &st, 0) != 0) return make_error(os_error_text(errno));
  return from_stat(st);
}

}  // namespace launcher::platform
