#pragma once
// The per-user chunk cache: compressed chunks kept below the local per-user folder as
// "cas/{hh}/{hash}.zst", so identical chunks of different files or releases are fetched once per
// machine. The cache is never trimmed.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/environment.hpp"

namespace launcher {

// The cache file of a chunk, or nothing when there is no local per-user folder or the hash cannot
// name a file: fewer than two characters, or anything but lowercase hexadecimal digits (the hash
// comes from the manifest and must not be able to reach outside the cache; a chunk is only ever
// accepted when its lowercase BLAKE3 equals the hash, so no usable chunk is left out).
std::optional<std::filesystem::path> chunk_cache_file(const platform::EnvLookup& env, std::string_view hash);

// Blocking: copies `source` over `destination`, creating the destination's folders first. Every
// failure is ignored (the cache is only an optimisation).
void copy_quietly_job(const std::filesystem::path& source, const std::filesystem::path& destination);

// Blocking: copies the cache file over `scratch` and answers whether that worked and the copy starts
// with the zstd frame magic. A missing cache file, a failed copy or a copy that is not zstd give false;
// the cache file is left as it is.
bool take_from_chunk_cache(const std::filesystem::path& cache_file, const std::filesystem::path& scratch);

}  // namespace launcher
