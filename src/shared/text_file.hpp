#pragma once
#include <filesystem>
#include <string>

#include "shared/result.hpp"

namespace launcher {

// Reads a whole regular file as UTF-8 text; the system's error text on failure, and
// "stream did not contain valid UTF-8" for bytes that are not UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Reads a whole regular file's bytes; the system's error text on failure (a folder is an error).
Result<std::string> read_binary_file(const std::filesystem::path& path);

}  // namespace launcher
