/*
 * Words the reasons for refusing to read a file, from its mode or from the size cap.
 */
#include "shared/read_refusal.hpp"

#include <sys/stat.h>

namespace launcher {

std::string not_regular_file_text(mode_t mode) {
  if (S_ISFIFO(mode)) return "это не обычный файл, а именованный канал";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "это не обычный файл, а устройство";
  if (S_ISDIR(mode)) return "это не обычный файл, а папка";
  // Sockets end here, and so would a regular file, which the caller must rule out first.
  return "это не обычный файл";
}

std::string over_size_limit_text(uint64_t max_bytes) {
  return "файл больше предела в " + std::to_string(max_bytes) + " байт";
}

}  // namespace launcher
