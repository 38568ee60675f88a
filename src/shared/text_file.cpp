#include "shared/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "shared/os_error.hpp"
#include "shared/utf8.hpp"

namespace launcher {

Result<std::string> read_binary_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return make_error(os_error_text(err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return make_error(os_error_text(EISDIR));
  }
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return make_error(os_error_text(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto data = read_binary_file(path);
  if (!data) return data;
  if (!is_valid_utf8(*data)) return make_error("stream did not contain valid UTF-8");
  return data;
}

}  // namespace launcher
