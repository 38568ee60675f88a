/*
 * Looks up response headers by name, first match first, and renders the status through the
 * namespace's free function.
 */
#include "user/http/http_request.hpp"

#include "user/http/status_reason.hpp"

namespace launcher::http {

namespace {

// Folds only A to Z, so the locale plays no part.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Without the qualifier the name would find this member itself.
std::string ResponseHead::status_text() const { return http::status_text(status); }

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equals_ignoring_ascii_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

}  // namespace launcher::http
