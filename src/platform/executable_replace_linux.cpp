#include "platform/executable_replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "platform/executable_path.hpp"
#include "platform/file_install.hpp"
#include "platform/mode_change_linux.hpp"
#include "platform/owned_descriptor_linux.hpp"
#include "shared/os_error.hpp"
#include "shared/temporary_file.hpp"

namespace launcher::platform {
namespace {

Status fail(int err) { return make_error(os_error_text(err)); }

// Copies everything of `in`, from its first byte whatever its offset, to `out`; 0 or the errno value
// of the failed read or write.
int copy_contents(int in, int out) {
  std::vector<char> buffer(512 * 1024);
  off_t offset = 0;
  for (;;) {
    ssize_t got = ::pread(in, buffer.data(), buffer.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    offset += got;
    const char* data = buffer.data();
    auto left = static_cast<size_t>(got);
    while (left > 0) {
      ssize_t put = ::write(out, data, left);
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      data += put;
      left -= static_cast<size_t>(put);
    }
  }
}

// The start of the hidden names of the copies made beside `target`.
std::string copy_stem_name(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".replace";
}

// Fills the new file `out` with everything of `source`, gives it `mode` and flushes it to disk; 0
// or the errno value of the failed step.
int fill_copy(int source, OwnedDescriptor& out, mode_t mode) {
  int err = copy_contents(source, out.get());
  // Where the file system keeps no Unix modes the copy has the bits it gives every file.
  if (err == 0 && ::fchmod(out.get(), mode) != 0 && !mode_change_not_kept(errno)) err = errno;
  if (err == 0 && ::fsync(out.get()) != 0) err = errno;
  if (err == 0 && out.close() != 0) err = errno;
  return err;
}

// Writes the copy of `source` (opened) at `copy`, with `mode`, flushed to disk. A copy that this
// call created is removed again when a later step fails.
Status write_copy(int source, const std::filesystem::path& copy, mode_t mode) {
  OwnedDescriptor out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return fail(errno);
  if (int err = fill_copy(source, out, mode); err != 0) {
    ::unlink(copy.c_str());
    return fail(err);
  }
  return {};
}

// The same under a new hidden name beside `target`; that name.
Result<std::filesystem::path> write_copy_beside(int source, const std::filesystem::path& target, mode_t mode) {
  auto created = create_temporary_file(target.parent_path() / copy_stem_name(target), 0600);
  if (!created) return std::move(created).take_error();
  OwnedDescriptor out(created->fd);
  if (int err = fill_copy(source, out, mode); err != 0) {
    ::unlink(created->path.c_str());
    return make_error(os_error_text(err));
  }
  return std::move(created->path);
}

void sync_folder_of(const std::filesystem::path& file) {
  auto folder = file.parent_path();
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Installs a copy of the open regular file `in` at `target`.
Result<Installed> replace_from_descriptor(int in, const std::filesystem::path& target) {
  struct stat st {};
  if (::fstat(in, &st) != 0) return fail(errno).take_error();
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL).take_error();

  // The copy starts with the new file's bits; install_file gives it the target's when there is one.
  auto copy = write_copy_beside(in, target, st.st_mode & 07777);
  if (!copy) return std::move(copy).take_error();
  auto installed = install_file(*copy, target);
  if (!installed.ok()) ::unlink(copy->c_str());
  return installed;
}

}  // namespace

bool finish_replacement_helper(int /*argc*/, char** /*argv*/) { return false; }

Result<Installed> replace_executable_file(const std::filesystem::path& new_file, const std::filesystem::path& target) {
  OwnedDescriptor in(::open(new_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(errno).take_error();
  return replace_from_descriptor(in.get(), target);
}

Result<Installed> replace_executable_from(const StagingFile& new_file, const std::filesystem::path& target) {
  if (!new_file.is_open()) return fail(EBADF).take_error();
  return replace_from_descriptor(new_file.descriptor(), target);
}

Status keep_executable_backup(const std::filesystem::path& target, const std::filesystem::path& backup) {
  (void)::unlink(backup.c_str());  // a leftover of an earlier run, or nothing
  if (::link(target.c_str(), backup.c_str()) == 0) return {};
  // No hard links here (FAT and exFAT have none; a protected link is refused too): a copy with the
  // target's permission bits, flushed, does the same at the cost of the copy.
  OwnedDescriptor in(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (Status copied = write_copy(in.get(), backup, st.st_mode & 07777); !copied.ok()) return copied;
  sync_folder_of(backup);
  return {};
}

Status restore_executable_backup(const std::filesystem::path& backup, const std::filesystem::path& target) {
  if (::rename(backup.c_str(), target.c_str()) != 0) return fail(errno);
  sync_folder_of(target);
  return {};
}

void remove_abandoned_replacement_copies(const std::filesystem::path& target) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::string stem = copy_stem_name(target);
  const long long own = ::getpid();
  std::vector<std::string> abandoned;
  while (const dirent* entry = ::readdir(dir)) {
    auto pid = temporary_file_process(entry->d_name, stem);
    if (!pid || *pid > std::numeric_limits<pid_t>::max()) continue;
    // This process has made no copy yet, so one under its id is an earlier process's.
    const bool gone = *pid == own || (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH);
    if (gone) abandoned.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : abandoned) {
    const std::filesystem::path path = folder / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(path.c_str());
  }
}

Result<Installed> replace_running_executable(const std::filesystem::path& new_file) {
  const auto& exe = executable_path();
  if (exe.empty()) return fail(ENOENT).take_error();
  return replace_executable_file(new_file, exe);
}

namespace {

// Whether `path` (another name of the running executable's file, or the same name) is the running
// executable's own name.
bool names_running_executable(const std::filesystem::path& path, const std::filesystem::path& exe) {
  std::error_code ec_path;
  std::error_code ec_exe;
  auto canonical_path = std::filesystem::canonical(path, ec_path);
  auto canonical_exe = std::filesystem::canonical(exe, ec_exe);
  if (!ec_path && !ec_exe) return canonical_path == canonical_exe;
  std::error_code ec;
  auto a = std::filesystem::absolute(path, ec).lexically_normal();
  auto b = std::filesystem::absolute(exe, ec).lexically_normal();
  return a == b;
}

}  // namespace

bool is_running_executable(const std::filesystem::path& path) {
  struct stat path_stat {};
  if (::stat(path.c_str(), &path_stat) == 0) {
    return is_running_executable(path, static_cast<uint64_t>(path_stat.st_dev), static_cast<uint64_t>(path_stat.st_ino));
  }
  // A name that leads to no file is the executable's only while the executable cannot be looked at
  // either.
  const auto& exe = executable_path();
  struct stat exe_stat {};
  return !exe.empty() && ::stat(exe.c_str(), &exe_stat) != 0 && names_running_executable(path, exe);
}

bool is_running_executable(const std::filesystem::path& path, uint64_t device, uint64_t inode) {
  const auto& exe = executable_path();
  if (exe.empty()) return false;
  // Two stats tell almost every file apart at once; only the same file is resolved by name (a hard
  // link elsewhere is another name, not the running executable's).
  struct stat exe_stat {};
  if (::stat(exe.c_str(), &exe_stat) == 0 &&
      (static_cast<uint64_t>(exe_stat.st_dev) != device || static_cast<uint64_t>(exe_stat.st_ino) != inode)) {
    return false;
  }
  return names_running_executable(path, exe);
}

}  // namespace launcher::platform
