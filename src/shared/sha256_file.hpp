#pragma once
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shared/result.hpp"

namespace launcher {

// The SHA-256 of a regular file's bytes as 64 lowercase hex digits, reading it once front to back
// in 64 KiB blocks. The system's text of the I/O error of opening or reading otherwise; a folder
// is an error ("Is a directory (os error 21)"), never the digest of empty input. Blocks on I/O.
// With `stop`, the flag is looked at before every block: once it is set the reading ends with
// "Operation canceled (os error 125)".
Result<std::string> sha256_file_hex(const std::filesystem::path& path, const std::atomic<bool>* stop = nullptr);

// Reads up to `size` bytes into `buffer`; 0 at the end; an error text on failure.
using ByteReader = std::function<Result<size_t>(char* buffer, size_t size)>;

// The SHA-256 of everything `read` gives until its end, as 64 lowercase hex digits, or the first
// error `read` returns.
Result<std::string> sha256_hex_of(const ByteReader& read);

// The SHA-256 of bytes in memory (an error only when the library has no SHA-256).
Result<std::string> sha256_bytes_hex(std::string_view bytes);

}  // namespace launcher
