/*
 * Puts a one-time value into a page: random bytes become Base64 text, and a left-to-right scan
 * copies the page with that text in place of the placeholders.
 */
#include "user/window/page_document.hpp"

#include <sodium.h>

#include <array>

namespace launcher {

std::string fresh_page_nonce() {
  // sodium_init seeds nothing that randombytes_buf needs, but it picks the system source once.
  static const int ready = sodium_init();
  (void)ready;
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // The length macro counts the closing zero byte (24 characters plus one), so the text can be
  // read as a C string below.
  std::array<char, sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_ORIGINAL)> text{};
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  return std::string(text.data());
}

std::string page_with_nonce(std::string_view page, std::string_view nonce) {
  std::string out;
  out.reserve(page.size());
  size_t from = 0;
  for (size_t at = page.find(kPageNoncePlaceholder); at != std::string_view::npos;
       at = page.find(kPageNoncePlaceholder, from)) {
    out.append(page.substr(from, at - from));
    out.append(nonce);
    from = at + kPageNoncePlaceholder.size();
  }
  out.append(page.substr(from));
  return out;
}

std::string page_with_fresh_nonce(std::string_view page) { return page_with_nonce(page, fresh_page_nonce()); }

}  // namespace launcher
