#include "user/patcher/download_temp_names.hpp"

#include "shared/unicode_trim.hpp"
#include "shared/utf8.hpp"
#include "user/patcher/server_urls.hpp"

namespace launcher {
namespace {

std::filesystem::path sibling_named(const std::filesystem::path& target, std::string_view suffix) {
  const std::string name = target.filename().native();
  const bool usable = !name.empty() && name != "." && name != ".." && is_valid_utf8(name);
  std::string base = usable ? name + ".download" : std::string(kFallbackDownloadName);
  return target.parent_path() / (base + std::string(suffix));
}

}  // namespace

std::filesystem::path temp_download_path(const std::filesystem::path& target) { return sibling_named(target, ""); }

std::filesystem::path compressed_temp_download_path(const std::filesystem::path& target) {
  return sibling_named(target, kCompressedSuffix);
}

std::string with_zst_suffix(std::string_view url) {
  std::string_view trimmed = trim_unicode_end(url);
  if (trimmed.ends_with(kCompressedSuffix)) return std::string(url);
  return std::string(url) + std::string(kCompressedSuffix);
}

}  // namespace launcher
