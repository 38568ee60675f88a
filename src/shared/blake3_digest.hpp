#pragma once
// BLAKE3 digests (standard unkeyed hash, 32-byte output) as 64 lowercase hexadecimal digits.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/result.hpp"

namespace launcher {

// Bytes read from a file per read call.
inline constexpr size_t kDigestReadBlockSize = size_t{1} << 20;

// The BLAKE3 of a whole regular file, read front to back in blocks, never held whole in memory.
// Returns the system's error text of opening or reading ("Is a directory (os error 21)" for a
// folder) unchanged, so callers can wrap it in their own messages. With `stop`, the flag is looked
// at before every block: once it is set the reading ends with "Operation canceled (os error 125)".
Result<std::string> blake3_file_hex(const std::filesystem::path& path, const std::atomic<bool>* stop = nullptr);

// The BLAKE3 of bytes held in memory (a fetched manifest body).
std::string blake3_hex(std::string_view bytes);

}  // namespace launcher
