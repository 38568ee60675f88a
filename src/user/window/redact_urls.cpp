#include "user/window/redact_urls.hpp"

namespace launcher {
namespace {

// The characters that end an address. A vertical tab is not among them: an address keeps it.
bool ends_address(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string redact_urls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("http://") || rest.starts_with("https://")) {
      out += "\u2026";
      while (i < text.size() && !ends_address(text[i])) ++i;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace launcher
