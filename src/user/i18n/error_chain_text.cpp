/*
 * Folds the causes into one growing line: "a: b" with causes "b" and "c" gives "a: b → c".
 */
#include "user/i18n/error_chain_text.hpp"

namespace launcher {

std::string error_chain_text(std::string_view text, std::span<const std::string> causes) {
  std::string out(text);
  for (const auto& cause : causes) {
    if (std::string_view(out).ends_with(cause)) continue;
    out += " \u2192 ";
    out += cause;
  }
  return out;
}

}  // namespace launcher
