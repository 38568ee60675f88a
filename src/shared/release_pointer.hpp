#pragma once
// The release pointer ("current.json"): names the file-level manifest of the current release by
// location and BLAKE3, with a signature over the version and that digest.
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/record_reader.hpp"
#include "shared/result.hpp"

namespace launcher {

// The only pointer schema this launcher reads.
inline constexpr uint32_t kReleasePointerSchema = 2;

struct ReleasePointer {
  uint32_t schema = 0;
  std::string manifest_version;
  std::string manifest_blake3;
  std::string manifest_url;
  std::string sig;
};

// Reads a whole "current.json" document; the JSON reader's error text on failure.
Result<ReleasePointer> read_release_pointer(std::string_view json);

// The bytes the pointer's `sig` signs: `manifest_version`, one line feed and `manifest_blake3`,
// both exactly as written (no trimming), with no line feed at the end.
std::string pointer_signed_message(const ReleasePointer& pointer);

}  // namespace launcher

namespace launcher::record {

template <>
struct Traits<ReleasePointer> {
  static constexpr std::string_view name = "struct ReleasePointer";
  static constexpr std::string_view length = "struct ReleasePointer with 5 elements";
  static constexpr auto fields = std::make_tuple(
      required("schema", &ReleasePointer::schema), required("manifest_version", &ReleasePointer::manifest_version),
      required("manifest_blake3", &ReleasePointer::manifest_blake3),
      required("manifest_url", &ReleasePointer::manifest_url), required("sig", &ReleasePointer::sig));
};

}  // namespace launcher::record
