/*
 * Turns a text key into display text: the language name is reduced to a short code, the table is
 * asked for that code and key, and placeholders in the result are then filled. The tr overloads
 * use the process-wide built-in table, while translate works on the table it is given. A marker
 * prefix lets a plain string carry a key, which is resolved once a language is known.
 */
#include "user/i18n/translation.hpp"

#include <array>
#include <utility>

#include "shared/unicode_trim.hpp"

namespace launcher {

// The returned view points at a string literal, not at the argument or the local copy, so it stays
// valid after the call.
std::string_view normalize_language(std::string_view language) {
  const std::string_view trimmed = trim_unicode(language);
  if (trimmed.empty()) return "en";
  std::string lowered(trimmed);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kNames = {{
      {"ru", "ru"},
      {"russian", "ru"},
      {"русский", "ru"},
      {"uk", "uk"},
      {"ua", "uk"},
      {"ukrainian", "uk"},
      {"українська", "uk"},
      {"el", "el"},
      {"es", "es"},
      {"pt", "pt"},
  }};
  for (const auto& [name, code] : kNames) {
    if (lowered == name) return code;
  }
  return "en";
}

std::string fill_placeholders(std::string_view text, std::span<const TrParam> params) {
  if (params.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      const TrParam* match = nullptr;
      for (const TrParam& p : params) {
        const std::size_t len = p.name.size() + 2;
        // The length test comes first and keeps both the substring and the closing-brace index
        // inside the text: a parameter "name" needs 6 bytes from here.
        if (text.size() - i >= len && text.substr(i + 1, p.name.size()) == p.name && text[i + len - 1] == '}') {
          match = &p;
          break;
        }
      }
      if (match != nullptr) {
        // The value is appended and the scan resumes after the placeholder, so braces inside a
        // value are not expanded again. If two parameters share a name, the first one wins.
        out.append(match->value);
        i += match->name.size() + 2;
        continue;
      }
    }
    // A brace that starts no known placeholder is copied like any other character, so "{other}"
    // stays in the output.
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string translate(const LanguageTable& table, std::string_view language, std::string_view key,
                      std::span<const TrParam> params) {
  const std::string text = table.lookup(normalize_language(language), key);
  return fill_placeholders(text, params);
}

std::string tr(std::string_view language, std::string_view key, std::span<const TrParam> params) {
  return translate(load_language_table(), language, key, params);
}

std::string tr(std::string_view language, std::string_view key, std::initializer_list<TrParam> params) {
  return tr(language, key, std::span<const TrParam>(params.begin(), params.size()));
}

std::string i18n_marker(std::string_view key) {
  std::string text(I18N_MARKER);
  text.append(key);
  return text;
}

// Text without the marker comes back unchanged, so finished text can be passed too. After the
// marker, the whole remainder is the key, just as i18n_marker wrote it.
std::string translate_marker_text(std::string_view language, std::string_view text) {
  if (!text.starts_with(I18N_MARKER)) return std::string(text);
  return tr(language, text.substr(I18N_MARKER.size()));
}

}  // namespace launcher
