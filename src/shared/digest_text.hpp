#pragma once
// Digest texts: lowercase hexadecimal of a binary digest and the checks that manifests need.
#include <cstddef>
#include <string>
#include <string_view>

namespace launcher {

// Length of a SHA-256 or BLAKE3 digest written as hexadecimal.
inline constexpr size_t kDigestHexLength = 64;

// The bytes as lowercase hexadecimal, two digits per byte.
std::string to_hex_lower(const unsigned char* data, size_t size);

// True when the text is exactly 64 ASCII hexadecimal digits (either letter case).
bool is_hex_digest(std::string_view text);

// Compares two digest texts ignoring ASCII letter case; the empty text equals nothing.
bool digest_equals(std::string_view a, std::string_view b);

}  // namespace launcher
