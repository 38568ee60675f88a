#pragma once
// What the strict JSON readers share around the nlohmann SAX parser: the character iterator that
// publishes how far the parser has read (so that values carry their position in the document), the
// nesting limit, the refusal of NUL bytes and the parser's error text without its prefix.
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "shared/record_error.hpp"

namespace launcher::record::detail {

// Deepest nesting of arrays and objects a document may have. Readers built on the parser recurse
// (or keep a stack) per level, so a hostile document of a million '[' would otherwise exhaust them.
inline constexpr size_t kMaxJsonDepth = 128;

class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char** shared) : p_(p), shared_(shared) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (shared_ != nullptr) *shared_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char** shared_ = nullptr;
};

// nlohmann's lexer takes a NUL byte for the end of the input, so "123", a NUL and anything after it
// would read as 123. A raw NUL is never valid JSON (in a string it is written \u0000), so the
// readers refuse the first one as a syntax error of its own.
inline constexpr std::string_view kNulByteMessage = "unexpected NUL byte (U+0000)";

// The syntax error of a document whose parse ended with `error` (nothing: the parser accepted it),
// `nul` being the offset of its first NUL byte (npos: none). A NUL the parser reached either ended
// its input or broke the string it was in, so any error at or after it is the NUL's; an error
// before it stands.
inline std::optional<ReadError> with_nul_refused(std::optional<ReadError> error, size_t nul) {
  if (nul == std::string_view::npos) return error;
  if (error && error->pos.offset < nul) return error;
  return ReadError{std::string(kNulByteMessage), SourcePos{0, 0, nul}, {}};
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing
// value - invalid literal; last read: 'x'" -> the part after the location.
inline std::string clean_parse_message(std::string what) {
  auto colon = what.find(": ");
  if (colon != std::string::npos) what = what.substr(colon + 2);
  return what;
}

}  // namespace launcher::record::detail
