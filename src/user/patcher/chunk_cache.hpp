#pragma once
// The per-user chunk cache: compressed chunks kept below the local per-user folder as
// "cas/{hh}/{hash}.zst", so identical chunks of different files or releases are fetched once per
// machine. The cache is never trimmed. A cache file only ever appears whole under its name (a run
// killed while storing one leaves no part of it), and every one is checked against its hash when it
// is used, so a damaged one costs a download, never a wrong file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace launcher {

// The cache file of a chunk, or nothing when there is no local per-user folder or the hash cannot
// name a file: fewer than two characters, or anything but lowercase hexadecimal digits (the hash
// comes from the manifest and must not be able to reach outside the cache; a chunk is only ever
// accepted when its lowercase BLAKE3 equals the hash, so no usable chunk is left out).
std::optional<std::filesystem::path> chunk_cache_file(const platform::EnvLookup& env, std::string_view hash);

// What the cache holds for a chunk.
struct CachedChunk {
  enum class Where {
    None,      // nothing usable: missing, unreadable, or not starting with the zstd frame magic
    InMemory,  // `bytes` holds the cache file
    InFile,    // too large to hold: the cache file is to be read where it is
  };
  Where where = Where::None;
  std::string bytes{};
};

// Blocking: the cache file of a chunk, read into memory when it holds at most `memory_limit` bytes.
// Every failure gives Where::None; the cache file is left as it is.
CachedChunk read_chunk_cache_job(const std::filesystem::path& cache_file, uint64_t memory_limit);

// Blocking: stores `compressed` as the cache file, creating its folders first. Every failure is
// ignored (the cache is only an optimisation).
void keep_in_chunk_cache_job(const std::filesystem::path& cache_file, std::string_view compressed);

// Blocking: moves the file `compressed` (a chunk too large to hold in memory) to the cache file,
// creating its folders first; across file systems the file is copied and `compressed` stays. Every
// failure is ignored.
void move_into_chunk_cache_job(const std::filesystem::path& compressed, const std::filesystem::path& cache_file);

}  // namespace launcher
