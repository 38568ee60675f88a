/*
 * Derives scratch names by string work alone, without touching the disk. Both path builders share
 * one helper that extends the target's own file name, so the scratch file stays in the target's
 * folder. The recogniser works the other way: it strips a chunk-part ending, then tests the rest
 * against the same endings, so a change to the naming has to be made on both sides.
 */
#include "user/patcher/download_temp_names.hpp"

#include "shared/letter_case.hpp"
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

bool is_scratch_file_name(std::string_view file_name) {
  const std::string name = lower_ascii(file_name);
  std::string_view rest = name;
  // A chunk part: "{scratch name}.c{index}.plain".
  constexpr std::string_view kPartEnd = ".plain";
  if (rest.ends_with(kPartEnd)) {
    std::string_view head = rest.substr(0, rest.size() - kPartEnd.size());
    // For "a.pak.download.c12.plain" the head is "a.pak.download.c12"; "12" and ".c" come off,
    // leaving "a.pak.download". Without a digit or the ".c", rest keeps its ".plain" ending and
    // matches nothing below.
    const size_t last_non_digit = head.find_last_not_of("0123456789");
    const size_t digits = last_non_digit == std::string_view::npos ? head.size() : head.size() - last_non_digit - 1;
    head.remove_suffix(digits);
    if (digits > 0 && head.ends_with(".c")) rest = head.substr(0, head.size() - 2);
  }
  const std::string plain_end = ".download";
  const std::string compressed_end = plain_end + std::string(kCompressedSuffix);
  const std::string fallback(kFallbackDownloadName);
  return rest.ends_with(plain_end) || rest.ends_with(compressed_end) || rest == fallback ||
         rest == fallback + std::string(kCompressedSuffix);
}

std::string with_zst_suffix(std::string_view url) {
  std::string_view trimmed = trim_unicode_end(url);
  if (trimmed.ends_with(kCompressedSuffix)) return std::string(url);
  return std::string(url) + std::string(kCompressedSuffix);
}

}  // namespace launcher
