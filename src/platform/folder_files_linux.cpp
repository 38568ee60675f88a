#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_metadata_linux.hpp"
#include "platform/folder_files.hpp"
#include "platform/owned_descriptor_linux.hpp"
#include "shared/os_error.hpp"

namespace launcher::platform {
namespace {

// Folder handles an object keeps: enough for the files of a release taken in manifest order (which
// groups them by folder), few enough that several objects stay far below the descriptor limit.
constexpr size_t kMaxFolderHandles = 8;

// O_NONBLOCK keeps a FIFO from blocking the open.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

}  // namespace

FolderFiles::~FolderFiles() {
  for (const Folder& f : folders_) {
    if (f.handle >= 0) ::close(f.handle);
  }
}

void FolderFiles::open_folder(Folder& f) {
  f.handle = ::open(f.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  f.open_error = f.handle < 0 ? errno : 0;
  struct stat st {};
  if (f.handle >= 0 && ::fstat(f.handle, &st) == 0) {
    f.device = static_cast<uint64_t>(st.st_dev);
    f.inode = static_cast<uint64_t>(st.st_ino);
  } else {
    f.device = 0;
    f.inode = 0;
  }
  f.checked = generation_;
}

void FolderFiles::confirm(Folder& f) {
  struct stat now {};
  const bool same = f.handle >= 0 && ::stat(f.path.c_str(), &now) == 0 &&
                    static_cast<uint64_t>(now.st_dev) == f.device && static_cast<uint64_t>(now.st_ino) == f.inode;
  if (same) {
    f.checked = generation_;
    return;
  }
  // Moved away, replaced, gone, or missing when it was first looked at: as the path is now.
  if (f.handle >= 0) ::close(f.handle);
  open_folder(f);
}

bool FolderFiles::locate(std::string_view path, int& folder, int& folder_error, std::string& name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size()) return false;
  const std::string_view last = path.substr(slash + 1);
  if (last == "." || last == "..") return false;
  const std::string_view folder_path = path.substr(0, slash);

  size_t found = folders_.size();
  for (size_t i = 0; i < folders_.size(); ++i) {
    if (folders_[i].path == folder_path) {
      found = i;
      break;
    }
  }
  if (found == folders_.size()) {
    Folder f;
    f.path.assign(folder_path);
    open_folder(f);
    if (folders_.size() == kMaxFolderHandles) {
      if (folders_.back().handle >= 0) ::close(folders_.back().handle);
      folders_.pop_back();
    }
    folders_.insert(folders_.begin(), std::move(f));
  } else {
    // The lookups move to this folder's files from another's, or were told to look again.
    if (found != 0 || folders_[found].checked != generation_) confirm(folders_[found]);
    if (found != 0) {
      std::rotate(folders_.begin(), folders_.begin() + static_cast<std::ptrdiff_t>(found),
                  folders_.begin() + static_cast<std::ptrdiff_t>(found) + 1);
    }
  }
  folder = folders_.front().handle;
  folder_error = folders_.front().open_error;
  name.assign(last);
  return true;
}

Result<FileMetadata> FolderFiles::metadata(std::string_view path) {
  int folder = -1;
  int folder_error = 0;
  if (!locate(path, folder, folder_error, name_)) return read_file_metadata(std::filesystem::path(path));
  // A folder that is missing, or is a file, fails every file in it the way a stat of the file does.
  if (folder < 0) return os_error(folder_error);
  struct stat st {};
  if (::fstatat(folder, name_.c_str(), &st, 0) != 0) return os_error(errno);
  return metadata_from_stat(st);
}

Status FolderFiles::read_blocks(std::string_view path, const FileMetadata& before, const BlockSink& sink,
                                const std::atomic<bool>* stop) {
  int folder = -1;
  int folder_error = 0;
  int fd = -1;
  if (locate(path, folder, folder_error, name_)) {
    if (folder < 0) return os_error(folder_error);
    fd = ::openat(folder, name_.c_str(), kReadFlags);
  } else {
    fd = ::open(std::string(path).c_str(), kReadFlags);
  }
  if (fd < 0) return os_error(errno);
  OwnedDescriptor file(fd);
  if (before.directory) return os_error(EISDIR);
  if (!before.regular_file) return os_error(EINVAL);
  // Reading ahead pays for large files only; for a small one it is a system call more.
  if (before.length > kReadBlockSize) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (!buffer_) buffer_.reset(new unsigned char[kReadBlockSize]);  // not zeroed: read() fills it
  uint64_t left = before.length;
  while (left > 0) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return os_error(ECANCELED);
    const ssize_t n = ::read(fd, buffer_.get(), kReadBlockSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    sink(buffer_.get(), static_cast<size_t>(n));
    left -= std::min(left, static_cast<uint64_t>(n));
  }
  return {};
}

}  // namespace launcher::platform
