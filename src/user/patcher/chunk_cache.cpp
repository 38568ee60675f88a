/*
 * Maps a chunk hash to its cache file, reads that file back and stores new chunks under it.
 * Reading checks only the leading zstd magic; the hash is compared later, when the chunk is
 * unpacked. Storing creates the parent folders first and reports nothing, so a caller learns of a
 * failed store only when a later read finds no chunk.
 */
#include "user/patcher/chunk_cache.hpp"

#include <algorithm>
#include <system_error>

#include "platform/file_io.hpp"
#include "shared/content_address.hpp"
#include "user/patcher/zstd_magic.hpp"
#include "user/settings/per_user_paths.hpp"

namespace launcher {

namespace {

bool make_folder_of(const std::filesystem::path& file) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  // The error code decides, because create_directories also returns false when the folder already
  // exists.
  return !ec;
}

}  // namespace

std::optional<std::filesystem::path> chunk_cache_file(const platform::EnvLookup& env, std::string_view hash) {
  if (hash.size() < 2) return std::nullopt;
  bool plain_hex =
      std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!plain_hex) return std::nullopt;
  auto dir = chunk_cache_dir(env);
  if (!dir) return std::nullopt;
  return *dir / std::filesystem::path(content_folder(hash)) / std::filesystem::path(std::string(hash) + ".zst");
}

CachedChunk read_chunk_cache_job(const std::filesystem::path& cache_file, uint64_t memory_limit) {
  auto file = platform::File::open(cache_file, platform::File::Mode::Read);
  if (!file) return {};
  auto size = file->size();
  if (!size) return {};
  if (*size > memory_limit) {
    // With a limit of 0 every non-empty file comes here, which is how a caller without a memory
    // share has the chunk unpacked from the file.
    return zstd_magic_job(cache_file) ? CachedChunk{CachedChunk::Where::InFile, {}} : CachedChunk{};
  }
  CachedChunk cached{CachedChunk::Where::InMemory, std::string(static_cast<size_t>(*size), '\0')};
  size_t filled = 0;
  while (filled < cached.bytes.size()) {
    auto n = file->read(cached.bytes.data() + filled, cached.bytes.size() - filled);
    if (!n) return {};
    // A read may return fewer bytes than asked, so the loop goes on until the buffer is full or
    // the file ends.
    if (*n == 0) break;
    filled += *n;
  }
  cached.bytes.resize(filled);  // a file that shrank meanwhile: its hash decides
  // An empty or very short file is turned away here too.
  if (cached.bytes.size() < kZstdFrameMagic.size() || !is_zstd_magic(std::string_view(cached.bytes).substr(0, 4))) {
    return {};
  }
  return cached;
}

void keep_in_chunk_cache_job(const std::filesystem::path& cache_file, std::string_view compressed) {
  if (!make_folder_of(cache_file)) return;
  (void)platform::write_file_whole(cache_file, compressed);
}

void move_into_chunk_cache_job(const std::filesystem::path& compressed, const std::filesystem::path& cache_file) {
  if (!make_folder_of(cache_file)) return;
  // A rename needs no second copy of a large chunk; after it the source path no longer exists.
  if (platform::rename_file(compressed, cache_file).ok()) return;
  // Another file system: a copy, which also only ever shows whole under the cache file's name.
  (void)platform::copy_file_whole(compressed, cache_file);
}

}  // namespace launcher
