#pragma once
// The interface language that the page asks for, as a language code.
#include <string>
#include <string_view>

namespace launcher {

// Trims white space, then, case-sensitively: "ru" or "Русский" give "ru"; "uk", "ua", "UA" or
// "Українська" give "uk"; "en" or "English" give "en"; anything else gives `normalize_language` of
// the value (which also keeps "el", "es" and "pt").
std::string normalize_ui_language(std::string_view value);

}  // namespace launcher
