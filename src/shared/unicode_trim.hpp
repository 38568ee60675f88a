#pragma once
// Trimming by the Unicode White_Space property (not the C locale's isspace).
#include <string>
#include <string_view>

namespace launcher {

// True for the 25 code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without White_Space characters at either end. Bytes that are not valid UTF-8 are
// never trimmed.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

// True when nothing but White_Space remains after trimming.
inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

}  // namespace launcher
