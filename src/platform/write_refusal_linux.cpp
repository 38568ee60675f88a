/*
 * Sorts errno values into lasting refusals, an exhausted quota counting as a full disk; other
 * numbers, 0 included, give nothing.
 */
#include "platform/write_refusal.hpp"

#include <cerrno>

namespace launcher::platform {

std::optional<WriteRefusal> write_refusal(int os_code) {
  switch (os_code) {
    case ENOSPC:
    case EDQUOT:
      return WriteRefusal::NoSpace;
    case EROFS:
      return WriteRefusal::ReadOnly;
    case EACCES:
    case EPERM:
      return WriteRefusal::NoPermission;
    default:
      return std::nullopt;
  }
}

}  // namespace launcher::platform
