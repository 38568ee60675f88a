#pragma once
// What the strict JSON readers share around the nlohmann SAX parser: the character iterator that
// publishes how far the parser has read (so that values carry their position in the document), the
// nesting limit and the parser's error text without its prefix.
#include <cstddef>
#include <iterator>
#include <string>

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

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing
// value - invalid literal; last read: 'x'" -> the part after the location.
inline std::string clean_parse_message(std::string what) {
  auto colon = what.find(": ");
  if (colon != std::string::npos) what = what.substr(colon + 2);
  return what;
}

}  // namespace launcher::record::detail
