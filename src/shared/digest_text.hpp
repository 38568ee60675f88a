#pragma once
// Digest texts: lowercase hexadecimal of a binary digest and the checks that manifests need.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace launcher {

// Length of a SHA-256 or BLAKE3 digest written as hexadecimal.
inline constexpr size_t kDigestHexLength = 64;

// The bytes as lowercase hexadecimal, two digits per byte.
std::string to_hex_lower(const unsigned char* data, size_t size);

// True when the text is exactly 64 ASCII hexadecimal digits (either letter case).
bool is_hex_digest(std::string_view text);

// Compares two digest texts ignoring ASCII letter case; the empty text equals nothing.
bool digest_equals(std::string_view a, std::string_view b);

// A digest text as a record wrote it, held small: 64 lowercase hexadecimal digits (what every
// digest we compute and nearly every one we read looks like) are kept as their 32 bytes; any other
// text (another letter case, another length, not hexadecimal) is kept as written. Either way it
// reads back exactly as it was given, so a stored file or a message shows the same text.
class DigestText {
 public:
  DigestText() = default;
  DigestText(std::string_view text) { assign(text); }  // NOLINT(google-explicit-constructor)
  DigestText(const std::string& text) : DigestText(std::string_view(text)) {}  // NOLINT
  DigestText(const char* text) : DigestText(std::string_view(text)) {}  // NOLINT
  DigestText(const DigestText& other) { copy_from(other); }
  DigestText(DigestText&& other) noexcept;
  DigestText& operator=(const DigestText& other);
  DigestText& operator=(DigestText&& other) noexcept;
  ~DigestText() { release(); }

  void assign(std::string_view text);
  void clear() { release(); }

  bool empty() const { return form_ == Form::Empty; }
  size_t size() const;
  // The text as it was given.
  std::string str() const;
  // The same, written into `buffer` when the digest is held as bytes (a view of the text otherwise).
  std::string_view view(char (&buffer)[kDigestHexLength]) const;
  // is_hex_digest of the text.
  bool is_hex() const;
  // The 32 bytes, or null when the text is not 64 lowercase hexadecimal digits.
  const unsigned char* bytes() const { return form_ == Form::Bytes ? data_ : nullptr; }

  friend bool operator==(const DigestText& a, const DigestText& b);
  friend bool operator==(const DigestText& a, std::string_view b);
  friend bool operator==(const DigestText& a, const std::string& b) { return a == std::string_view(b); }
  friend bool operator==(const DigestText& a, const char* b) { return a == std::string_view(b); }

 private:
  enum class Form : uint8_t { Empty, Bytes, Text };

  const std::string* text() const;
  void copy_from(const DigestText& other);
  void release();

  // Bytes: the digest; Text: a pointer to the heap text, copied in (the class keeps byte alignment
  // so that it packs beside the flags of a record).
  unsigned char data_[32] = {};
  Form form_ = Form::Empty;
};

namespace detail {
bool digest_texts_equal(const DigestText& a, const DigestText& b);
bool digest_text_equals(std::string_view a, const DigestText& b);
}  // namespace detail

// digest_equals of the two texts, without writing out digests held as bytes where both are. (Only
// for a DigestText itself: plain texts keep to the overload above.)
template <std::same_as<DigestText> D>
bool digest_equals(const D& a, const D& b) {
  return detail::digest_texts_equal(a, b);
}
template <std::same_as<DigestText> D>
bool digest_equals(std::string_view a, const D& b) {
  return detail::digest_text_equals(a, b);
}

std::ostream& operator<<(std::ostream& out, const DigestText& digest);

}  // namespace launcher
