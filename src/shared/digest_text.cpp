/*
 * Converts digests between bytes and hexadecimal and implements DigestText, whose form_ says what
 * data_ holds: nothing, the 32 digest bytes, or an owning pointer to a heap string. Assigning text
 * picks the form by trying to decode it, and the accessors and comparisons branch on the result.
 * Code that replaces existing content releases it first, and form_ is set only once data_ is
 * filled.
 */
#include "shared/digest_text.hpp"

#include <array>
#include <cstring>
#include <ostream>
#include <utility>

namespace launcher {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of every byte as a lowercase hexadecimal digit; 0xFF for a byte that is not one.
constexpr auto kLowerHexValue = [] {
  std::array<uint8_t, 256> table{};
  table.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'a' + 10);
  return table;
}();

// The 32 bytes of 64 lowercase hexadecimal digits; false for any other text.
bool decode_lower_hex(std::string_view text, unsigned char* out) {
  if (text.size() != kDigestHexLength) return false;
  unsigned bad = 0;
  for (size_t i = 0; i < 32; ++i) {
    const uint8_t high = kLowerHexValue[static_cast<unsigned char>(text[2 * i])];
    const uint8_t low = kLowerHexValue[static_cast<unsigned char>(text[2 * i + 1])];
    // Digit values stay within 0 to 15, while 0xFF sets the upper four bits, so one test after the
    // loop finds a bad character anywhere in the text.
    bad |= high | low;
    // For "7f", high is 7 and low is 15, giving 0x70 | 0x0F = 0x7F. On bad input the output is
    // filled with meaningless bytes, so callers must heed the result.
    out[i] = static_cast<unsigned char>(high << 4 | (low & 0x0F));
  }
  return (bad & 0xF0) == 0;
}

void write_lower_hex(const unsigned char* bytes, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < 32; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
}

}  // namespace

std::string to_hex_lower(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != kDigestHexLength) return false;
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// Two empty texts compare unequal here, so a missing digest never matches another missing one.
bool digest_equals(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

DigestText::DigestText(DigestText&& other) noexcept {
  std::memcpy(data_, other.data_, sizeof data_);
  // Marking the source Empty hands over the heap pointer, if there is one; otherwise both objects
  // would delete it.
  form_ = std::exchange(other.form_, Form::Empty);
}

DigestText& DigestText::operator=(const DigestText& other) {
  if (this != &other) {
    // Release leaves the form Empty, so if the copy below throws for lack of memory, this object
    // is still valid and owns nothing.
    release();
    copy_from(other);
  }
  return *this;
}

DigestText& DigestText::operator=(DigestText&& other) noexcept {
  if (this != &other) {
    release();
    std::memcpy(data_, other.data_, sizeof data_);
    form_ = std::exchange(other.form_, Form::Empty);
  }
  return *this;
}

void DigestText::assign(std::string_view text) {
  release();
  if (text.empty()) return;
  if (decode_lower_hex(text, data_)) {
    form_ = Form::Bytes;
    return;
  }
  // Also reached by 64 digits with an uppercase letter, since decoding them would lose the case.
  // The pointer overwrites whatever the failed decoding left in data_.
  const std::string* copy = new std::string(text);
  std::memcpy(data_, &copy, sizeof copy);
  form_ = Form::Text;
}

// Valid only in the Text form. The pointer is read with memcpy because data_ has byte alignment.
const std::string* DigestText::text() const {
  const std::string* p = nullptr;
  std::memcpy(&p, data_, sizeof p);
  return p;
}

// Overwrites data_ without freeing it, so the object must own no heap text on entry. A Text source
// gets its own new string.
void DigestText::copy_from(const DigestText& other) {
  if (other.form_ == Form::Text) {
    const std::string* copy = new std::string(*other.text());
    std::memcpy(data_, &copy, sizeof copy);
  } else {
    std::memcpy(data_, other.data_, sizeof data_);
  }
  form_ = other.form_;
}

void DigestText::release() {
  if (form_ == Form::Text) delete text();
  form_ = Form::Empty;
}

size_t DigestText::size() const {
  switch (form_) {
    case Form::Empty:
      return 0;
    case Form::Bytes:
      return kDigestHexLength;
    case Form::Text:
      return text()->size();
  }
  return 0;
}

// The Bytes form is hexadecimal by construction; a Text may still be, for instance 64 digits in
// uppercase.
bool DigestText::is_hex() const { return form_ == Form::Bytes || (form_ == Form::Text && is_hex_digest(*text())); }

std::string DigestText::str() const {
  char buffer[kDigestHexLength];
  return std::string(view(buffer));
}

// The view points into the caller's buffer or the heap text, so it must not outlive either, nor a
// change to this object.
std::string_view DigestText::view(char (&buffer)[kDigestHexLength]) const {
  switch (form_) {
    case Form::Empty:
      return {};
    case Form::Bytes:
      write_lower_hex(data_, buffer);
      return std::string_view(buffer, kDigestHexLength);
    case Form::Text:
      return *text();
  }
  return {};
}

bool operator==(const DigestText& a, const DigestText& b) {
  if (a.form_ == DigestText::Form::Bytes && b.form_ == DigestText::Form::Bytes) {
    return std::memcmp(a.data_, b.data_, sizeof a.data_) == 0;
  }
  // A text held as written is never 64 lowercase digits, so it equals no digest held as bytes.
  if (a.form_ != b.form_) return false;
  // Two empty digests are equal here, unlike in digest_equals, and letter case counts.
  return a.form_ == DigestText::Form::Empty || *a.text() == *b.text();
}

bool operator==(const DigestText& a, std::string_view b) {
  char buffer[kDigestHexLength];
  return a.view(buffer) == b;
}

bool detail::digest_texts_equal(const DigestText& a, const DigestText& b) {
  // Equal bytes mean equal lowercase texts. Otherwise both are compared as text, so an uppercase
  // digest held as Text still matches its lowercase twin held as bytes.
  if (a.bytes() != nullptr && b.bytes() != nullptr) return std::memcmp(a.bytes(), b.bytes(), 32) == 0;
  char buffer_a[kDigestHexLength];
  char buffer_b[kDigestHexLength];
  return digest_equals(a.view(buffer_a), b.view(buffer_b));
}

bool detail::digest_text_equals(std::string_view a, const DigestText& b) {
  char buffer[kDigestHexLength];
  return digest_equals(a, b.view(buffer));
}

std::ostream& operator<<(std::ostream& out, const DigestText& digest) { return out << digest.str(); }

}  // namespace launcher
