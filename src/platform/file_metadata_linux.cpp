#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_metadata.hpp"
#include "platform/file_metadata_linux.hpp"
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

}  // namespace

FileMetadata metadata_from_stat(const struct stat& st) {
  FileMetadata out;
  out.length = static_cast<uint64_t>(st.st_size);
  out.regular_file = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  split_time(st.st_mtim, out.modified_unix_sec, out.modified_nsec);
  split_time(st.st_ctim, out.changed_unix_sec, out.changed_nsec);
  return out;
}

Result<FileMetadata> read_file_metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  return metadata_from_stat(st);
}

}  // namespace launcher::platform
