/*
 * Turns picture bytes or a picture file into a Base64 data URL, or into nothing when they cannot
 * be used. For a file, the name picks the MIME type first, then the size is checked, the bytes are
 * read under a limit and data_url encodes them.
 */
#include "user/window/data_url.hpp"

#include <sodium.h>

#include <array>
#include <utility>

#include "platform/file_io.hpp"
#include "shared/utf8.hpp"

namespace launcher {
namespace {

// Extensions stand in lower case because the lookup lowers the name first. The views point at
// literals, so a returned MIME type stays valid.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPictureTypes{{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
}};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// At most `limit` + 1 bytes of the open file: one more than allowed tells that it grew past the limit.
std::optional<std::string> read_at_most(platform::File& file, uint64_t limit) {
  std::string bytes;
  std::array<char, 1 << 16> buffer{};
  // Reading goes on at exactly `limit` bytes, since only another read tells the end of the file
  // from further data.
  while (bytes.size() <= limit) {
    auto got = file.read(buffer.data(), buffer.size());
    if (!got.ok()) return std::nullopt;
    if (*got == 0) break;
    bytes.append(buffer.data(), *got);
  }
  return bytes;
}

}  // namespace

std::optional<std::string> data_url(std::string_view bytes, std::string_view mime_type) {
  if (bytes.empty() || bytes.size() > DATA_URL_MAX_BYTES) return std::nullopt;
  // The length includes the terminating NUL: 3 bytes give 4 characters and a size of 5, of which
  // the last resize keeps 4.
  const size_t encoded_size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out = "data:" + std::string(mime_type) + ";base64,";
  const size_t prefix = out.size();
  out.resize(prefix + encoded_size);  // the encoder writes a terminating NUL as well
  sodium_bin2base64(out.data() + prefix, encoded_size, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::optional<std::string_view> picture_mime_type(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  // A dot at index 0 marks a hidden file such as ".png", not an extension. In "a.b.PNG" the last
  // dot is at 3, so "PNG" is looked up as "png".
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  const std::string lower = ascii_lower(extension);
  for (const auto& [known, mime] : kPictureTypes) {
    if (lower == known) return mime;
  }
  return std::nullopt;
}

std::optional<std::string> image_file_data_url(const std::filesystem::path& path) {
  const auto mime = picture_mime_type(path);
  if (!mime) return std::nullopt;
  auto file = platform::File::open(path, platform::File::Mode::Read);
  if (!file.ok()) return std::nullopt;
  auto size = file->size();
  if (!size.ok() || *size > DATA_URL_MAX_BYTES) return std::nullopt;
  // The file may grow after the size check, so the read has its own bound; data_url then refuses
  // an empty or too long result.
  auto bytes = read_at_most(*file, DATA_URL_MAX_BYTES);
  if (!bytes) return std::nullopt;
  return data_url(*bytes, *mime);
}

}  // namespace launcher
