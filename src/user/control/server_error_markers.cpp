/*
 * Decides by plain substring search whether an error text points to a failing server. The text is
 * lowered twice, once per marker list, and the first hit in either list is enough.
 */
#include "user/control/server_error_markers.hpp"

#include <array>
#include <string>

#include "shared/letter_case.hpp"

namespace launcher {
namespace {

constexpr std::array<std::string_view, 6> kAnyCase = {
    "загрузки манифеста", "чтения манифеста", "парсинга манифеста",
    "манифест не найден", "manifest.sig",     "при загрузке файла",
};

// Markers are compared as written, so a new one must be in lower case or it can never match: "HTTP
// 404 Not Found" is lowered to "http 404 not found" and then contains "http 404".
constexpr std::array<std::string_view, 15> kAsciiCase = {
    "http 404",          "status 404",       "error sending request", "connection refused",
    "failed to connect", "connection reset", "connection timed out",  "timed out",
    "timeout",           "dns error",        "error resolving",       "tls handshake",
    "certificate",       "unexpected eof",   "broken pipe",
};

bool contains_any(const std::string& text, std::span<const std::string_view> markers) {
  for (std::string_view m : markers) {
    if (text.find(m) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::span<const std::string_view> server_markers_any_case() { return kAnyCase; }
std::span<const std::string_view> server_markers_ascii_case() { return kAsciiCase; }

bool matches_server_marker(std::string_view error_text) {
  return contains_any(lower_letters(error_text), kAnyCase) || contains_any(lower_ascii(error_text), kAsciiCase);
}

}  // namespace launcher
