#pragma once
// Translation of text keys through the built-in language table, language codes, and the marker by
// which background tasks ask the window to translate a status or log text.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "user/i18n/language_table.hpp"

namespace launcher {

// A status or log text "__qvi18n:" + key names a key that the window translates in the interface
// language before it shows the text.
inline constexpr std::string_view I18N_MARKER = "__qvi18n:";

// One placeholder value: every "{name}" in the text is replaced by value.
struct TrParam {
  std::string_view name;
  std::string_view value;
};

// Brings a language value (a setting, a code from the page, a locale name) to one of the table's
// codes "el", "en", "es", "pt", "ru", "uk": trimmed, ASCII letters lowered (other letters keep
// their case), then matched whole; anything unknown or empty gives "en". The result points to
// static storage.
std::string_view normalize_language(std::string_view language);

// Fills the placeholders of text in one pass from left to right: each "{name}" of the text whose
// name is a parameter's (the first such parameter in order) is replaced by its value literally.
// Inserted values are never searched again, so a value that holds a placeholder keeps it as
// written. A placeholder without a parameter stays; a parameter without a placeholder does nothing.
std::string fill_placeholders(std::string_view text, std::span<const TrParam> params);

// The text of key for a language value through the given table: the normalised language, else
// English, else the key itself; then the placeholders filled.
std::string translate(const LanguageTable& table, std::string_view language, std::string_view key,
                      std::span<const TrParam> params);

// The same through the built-in table (loaded on first use). Safe to call from any thread.
std::string tr(std::string_view language, std::string_view key, std::span<const TrParam> params);
std::string tr(std::string_view language, std::string_view key, std::initializer_list<TrParam> params = {});

// "__qvi18n:" + key, the text a background task sends for a translated status or log line.
std::string i18n_marker(std::string_view key);

// A status or log text as the window shows it: a marker text becomes tr of its key (no
// parameters) in language; any other text comes back unchanged.
std::string translate_marker_text(std::string_view language, std::string_view text);

}  // namespace launcher
