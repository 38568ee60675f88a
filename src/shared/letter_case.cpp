#include "shared/letter_case.hpp"

namespace launcher {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// Capital and small letters that stand in pairs (even code point capital, odd small).
bool in_even_pair_block(char32_t c) {
  return (c >= 0x0100 && c <= 0x012F) || (c >= 0x0132 && c <= 0x0137) || (c >= 0x014A && c <= 0x0177) ||
         (c >= 0x0460 && c <= 0x0481) || (c >= 0x048A && c <= 0x04BF) || (c >= 0x04D0 && c <= 0x052F);
}

// The same with odd code point capital, even small.
bool in_odd_pair_block(char32_t c) {
  return (c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E) || (c >= 0x04C1 && c <= 0x04CE);
}

}  // namespace

char32_t lower_letter(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 0x20;
  if (c < 0x00C0) return c;
  if (c <= 0x00DE) return c == 0x00D7 ? c : c + 0x20;  // Latin-1 capitals; U+00D7 is the multiplication sign
  if (in_even_pair_block(c)) return (c % 2 == 0) ? c + 1 : c;
  if (in_odd_pair_block(c)) return (c % 2 == 1) ? c + 1 : c;
  switch (c) {
    case 0x0178:
      return 0x00FF;  // Ÿ
    case 0x0386:
      return 0x03AC;  // Ά
    case 0x038C:
      return 0x03CC;  // Ό
    case 0x038E:
      return 0x03CD;  // Ύ
    case 0x038F:
      return 0x03CE;  // Ώ
    case 0x04C0:
      return 0x04CF;  // Ӏ
    default:
      break;
  }
  if (c >= 0x0388 && c <= 0x038A) return c + 0x25;                 // Έ Ή Ί
  if (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) return c + 0x20;  // Greek capitals
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;                 // Ѐ … Џ, Ё included
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;                 // А … Я
  if (c >= 0x0531 && c <= 0x0556) return c + 0x30;                 // Armenian capitals
  return c;
}

std::string lower_letters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(lower_letter(b0)));
      continue;
    }
    // A two-byte sequence (lead C2..DF, one continuation byte): the only form whose letters change.
    if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < text.size()) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      if ((b1 & 0xC0) == 0x80) {
        char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | (b1 & 0x3F);
        char32_t lower = lower_letter(c);  // stays below U+0800, so two bytes again
        out.push_back(static_cast<char>(0xC0 | (lower >> 6)));
        out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(b0));
  }
  return out;
}

}  // namespace launcher
