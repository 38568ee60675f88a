#include "user/patcher/chunk_cache.hpp"

#include <algorithm>
#include <system_error>

#include "platform/file_io.hpp"
#include "shared/content_address.hpp"
#include "user/patcher/zstd_magic.hpp"
#include "user/settings/per_user_paths.hpp"

namespace launcher {

std::optional<std::filesystem::path> chunk_cache_file(const platform::EnvLookup& env, std::string_view hash) {
  if (hash.size() < 2) return std::nullopt;
  bool plain_hex =
      std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!plain_hex) return std::nullopt;
  auto dir = chunk_cache_dir(env);
  if (!dir) return std::nullopt;
  return *dir / std::filesystem::path(content_folder(hash)) / std::filesystem::path(std::string(hash) + ".zst");
}

void copy_quietly_job(const std::filesystem::path& source, const std::filesystem::path& destination) {
  std::error_code ec;
  if (destination.has_parent_path()) std::filesystem::create_directories(destination.parent_path(), ec);
  std::filesystem::copy_file(source, destination, std::filesystem::copy_options::overwrite_existing, ec);
}

bool take_from_chunk_cache(const std::filesystem::path& cache_file, const std::filesystem::path& scratch) {
  auto exists = platform::path_exists(cache_file);
  if (!exists || !*exists) return false;
  std::error_code ec;
  std::filesystem::copy_file(cache_file, scratch, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return false;
  return zstd_magic_job(scratch);
}

}  // namespace launcher
