#pragma once
// Pictures handed to the page inside its boot record, as data URLs, so that the page needs no file
// access of its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// The largest picture that travels as a data URL; it bounds the size of the boot record.
inline constexpr uint64_t DATA_URL_MAX_BYTES = 12'000'000;

// "data:{mime};base64,{bytes in standard Base64 with padding, no line breaks}"; nothing for no
// bytes or more than DATA_URL_MAX_BYTES (exactly that many are still encoded).
std::optional<std::string> data_url(std::string_view bytes, std::string_view mime_type);

// The MIME type of a picture by its file name's extension (ASCII case ignored): jpg and jpeg
// "image/jpeg", png, gif, bmp, webp "image/<ext>"; nothing for any other name, a name without an
// extension or whose only "." is its first character, "..", or no name at all.
std::optional<std::string_view> picture_mime_type(const std::filesystem::path& path);

// The data URL of a picture file, its MIME type chosen by the extension alone (the content is not
// examined). Nothing when the name has no known extension, the file cannot be read, or it is empty
// or larger than DATA_URL_MAX_BYTES: the size is checked before the file is read, so a huge file is
// never loaded.
std::optional<std::string> image_file_data_url(const std::filesystem::path& path);

}  // namespace launcher
