/*
 * Turns pointer JSON into a record through its field table, and joins two of its fields into the
 * exact bytes that the signature covers.
 */
#include "shared/release_pointer.hpp"

namespace launcher {

Result<ReleasePointer> read_release_pointer(std::string_view json) { return record::read_json<ReleasePointer>(json); }

std::string pointer_signed_message(const ReleasePointer& pointer) {
  std::string message;
  message.reserve(pointer.manifest_version.size() + 1 + pointer.manifest_blake3.size());
  message += pointer.manifest_version;
  message += '\n';
  message += pointer.manifest_blake3;
  return message;
}

}  // namespace launcher
