#include "platform/executable_replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/executable_path.hpp"
#include "platform/file_install.hpp"
#include "platform/mode_change_linux.hpp"
#include "platform/owned_descriptor_linux.hpp"
#include "shared/os_error.hpp"
#include "shared/temporary_file.hpp"

namespace launcher::platform {
namespace {

Status fail(int err) { return os_error(err); }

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

// The bits a copy is made with: the ones it is to have, so that a file system that refuses a later
// mode change (bindfs --chmod-deny) still keeps them, and the owner's read and write, which its
// making needs; the exact bits follow through the open descriptor.
mode_t making_bits(mode_t bits) { return (bits & 07777) | S_IRUSR | S_IWUSR; }

// Fills the new file `out` with everything of `source`, gives it exactly `mode` through its
// descriptor (where the file system keeps Unix modes) and flushes it to disk; 0 or the errno value of
// the failed step. The descriptor stays open.
int fill_copy(int source, int out, mode_t mode) {
  int err = copy_contents(source, out);
  // Where the file system keeps no Unix modes the copy has the bits it was made with.
  if (err == 0 && ::fchmod(out, mode & 07777) != 0 && !mode_change_not_kept(errno)) err = errno;
  if (err == 0 && ::fsync(out) != 0) err = errno;
  return err;
}

// Writes the copy of `source` (opened) at `copy`, with `mode`, flushed to disk. A copy that this
// call created is removed again when a later step fails.
Status write_copy(int source, const std::filesystem::path& copy, mode_t mode) {
  OwnedDescriptor out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, making_bits(mode)));
  if (out.get() < 0) return fail(errno);
  int err = fill_copy(source, out.get(), mode);
  if (err == 0 && out.close() != 0) err = errno;
  if (err != 0) {
    ::unlink(copy.c_str());
    return fail(err);
  }
  return {};
}

// Takes the lock of the open file `fd` without waiting; 0 or the errno value (EWOULDBLOCK: another
// open file holds it).
int lock_now(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// True when `path` names the file open at `fd` (a link is not followed).
bool names_open_file(const std::filesystem::path& path, int fd) {
  struct stat named {};
  struct stat opened {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

// Tries for a copy whose name another launcher's start-up clean-up takes between its creation and
// its lock (the name is then left to that clean-up, and the next one is tried).
constexpr int kCopyNameTries = 8;

}  // namespace

Result<ReplacementCopy> ReplacementCopy::create(const std::filesystem::path& target, uint32_t bits) {
  const std::filesystem::path stem = target.parent_path() / copy_stem_name(target);
  int err = EBUSY;
  for (int tries = 0; tries < kCopyNameTries; ++tries) {
    auto created = create_temporary_file(stem, making_bits(static_cast<mode_t>(bits)));
    if (!created) return std::move(created).take_error();
    ReplacementCopy copy(created->fd, std::move(created->path));
    // Locked before it holds anything: remove_abandoned_replacement_copies leaves a locked copy
    // alone, whichever process (or process namespace) it belongs to.
    err = lock_now(copy.fd_);
    if (err == 0 && names_open_file(copy.path_, copy.fd_)) return copy;
    if (err != 0 && err != EWOULDBLOCK) {
      copy.remove();
      return fail(err).take_error();
    }
    // Taken by another launcher's clean-up before the lock: the name is no longer this copy's.
    copy.path_.clear();
    err = EBUSY;
  }
  return fail(err).take_error();
}

ReplacementCopy::ReplacementCopy(ReplacementCopy&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  other.path_.clear();
}

ReplacementCopy& ReplacementCopy::operator=(ReplacementCopy&& other) noexcept {
  if (this != &other) {
    remove();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

ReplacementCopy::~ReplacementCopy() { remove(); }

void ReplacementCopy::remove() {
  if (!path_.empty()) (void)::unlink(path_.c_str());
  path_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status ReplacementCopy::rename_onto(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail(errno);
  path_.clear();  // the target's now; the lock goes with the descriptor
  ::close(std::exchange(fd_, -1));
  return {};
}

namespace {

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

  // The copy is made with the bits it is to have: the target's, or the new file's when there is no
  // target yet.
  auto looked = look_at_install_target(target);
  if (!looked) return std::move(looked).take_error();
  const mode_t bits = *looked ? static_cast<mode_t>((*looked)->mode) : (st.st_mode & 07777);
  auto copy = ReplacementCopy::create(target, bits);
  if (!copy) return std::move(copy).take_error();
  // Written, given its bits and flushed through the descriptor that made it: nothing opens it by
  // name again, so bits that leave its owner no right to read it do not stop the install.
  if (int err = fill_copy(in, copy->descriptor(), bits); err != 0) return fail(err).take_error();
  if (Status renamed = copy->rename_onto(target); !renamed.ok()) return std::move(renamed).take_error();
  // The rename is done either way: a folder that cannot be flushed leaves it in place.
  return Installed{flush_folder(target.parent_path())};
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
    // A process id that is absent here may live in another process namespace that shares the
    // folder: only a copy whose lock nobody holds (its maker ended) goes, and only while its name
    // still leads to the file that was locked.
    OwnedDescriptor copy(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (copy.get() < 0) continue;
    struct stat st {};
    if (::fstat(copy.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (lock_now(copy.get()) != 0) continue;
    if (names_open_file(path, copy.get())) (void)::unlink(path.c_str());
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
