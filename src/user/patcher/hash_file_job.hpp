#pragma once
// The hashing job of the update engine: the digest of one whole file on disk, of the kind the
// manifest entry expects. Blocks on file I/O; callers run it on the runtime's blocking pool.
#include <array>
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_metadata.hpp"
#include "platform/folder_files.hpp"
#include "shared/manifest.hpp"
#include "shared/result.hpp"

namespace launcher {

// The file's digest as 64 lowercase hexadecimal digits (`blake3_file_hex` for BLAKE3,
// `sha256_file_hex` for SHA-256), read front to back in blocks, or the system's text of the error
// that stopped the reading. With `stop`, a set flag ends the reading before the next block (a check
// that has already failed does not read the rest of its files).
Result<std::string> hash_file_job(const std::filesystem::path& path, DigestKind kind,
                                  const std::atomic<bool>* stop = nullptr);

// A digest's 64 lowercase hexadecimal digits, held without an allocation.
using DigestHex = std::array<char, 64>;

inline std::string_view digest_text(const DigestHex& hex) { return {hex.data(), hex.size()}; }

// The same digest and the same errors for a file read through `files`, whose metadata `before` was
// read just before (see FolderFiles::read_blocks): what the check hashes with, one object per
// thread.
Result<DigestHex> hash_file_job(platform::FolderFiles& files, std::string_view path,
                                const platform::FileMetadata& before, DigestKind kind,
                                const std::atomic<bool>* stop = nullptr);

}  // namespace launcher
