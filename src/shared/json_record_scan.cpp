#include "shared/json_record_stream.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "shared/json_parse_input.hpp"

namespace launcher::record::stream {
namespace {

using record::detail::kMaxJsonDepth;

// The bytes of the document: all of a text, or a file's a piece at a time.
class Input {
 public:
  static constexpr size_t kPieceSize = 64 * 1024;

  explicit Input(std::string_view text) : at(text.data()), end(text.data() + text.size()) {}
  explicit Input(FileReader& file) : file_(&file), buffer_(std::make_unique<char[]>(kPieceSize)) {}

  // Makes `at` point at a byte again once the bytes there are used up; false at the end of the
  // document (or of what could be read of it).
  bool more() { return at < end || refill(); }
  // The next byte, or -1 at the end.
  int peek() { return more() ? static_cast<unsigned char>(*at) : -1; }
  int get() {
    if (!more()) return -1;
    return static_cast<unsigned char>(*at++);
  }
  bool failed() const { return failed_; }

  const char* at = nullptr;
  const char* end = nullptr;

 private:
  bool refill() {
    if (file_ == nullptr || failed_) return false;
    auto got = file_->read(buffer_.get(), kPieceSize);
    if (!got) {
      failed_ = true;
      return false;
    }
    at = buffer_.get();
    end = at + *got;
    return *got > 0;
  }

  FileReader* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  bool failed_ = false;
};

// The bytes that stand for themselves in a string: printable ASCII other than the quote and the
// backslash. Control characters must be escaped; bytes from 0x80 on start UTF-8 sequences.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The bytes numbers are written with.
constexpr std::array<bool, 256> kNumberByte = [] {
  std::array<bool, 256> number{};
  for (int c = '0'; c <= '9'; ++c) number[c] = true;
  for (const char c : {'-', '+', '.', 'e', 'E'}) number[static_cast<unsigned char>(c)] = true;
  return number;
}();

// Walks the document and hands every value to the frames, as the streaming reader's driver does: the
// containers of members a frame does not take are only checked.
class Scanner {
 public:
  explicit Scanner(Input& in) : in_(in) {}

  bool document(Frame& root) {
    // A byte-order mark (nothing else starts with this byte) is left to the streaming reader.
    if (in_.peek() == 0xEF) return false;
    if (!value(&root, 0)) return false;
    skip_space();
    return in_.peek() < 0 && !in_.failed();
  }

 private:
  void skip_space() {
    for (;;) {
      const char* p = in_.at;
      while (p < in_.end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
      in_.at = p;
      if (p < in_.end || !in_.more()) return;
    }
  }

  // A value with `depth` containers around it, handed to `frame` (none: only checked).
  bool value(Frame* frame, size_t depth) {
    skip_space();
    const int c = in_.peek();
    switch (c) {
      case '{':
      case '[':
        ++in_.at;
        return container(frame, depth, c == '{');
      case '"': {
        ++in_.at;
        if (!string(text_)) return false;
        Scalar s;
        s.kind = Value::Kind::String;
        s.text = &text_;
        return put(frame, s);
      }
      case 't':
      case 'f': {
        if (!literal(c == 't' ? "true" : "false")) return false;
        Scalar s;
        s.kind = Value::Kind::Boolean;
        s.boolean = c == 't';
        return put(frame, s);
      }
      case 'n': {
        if (!literal("null")) return false;
        Scalar s;
        return put(frame, s);
      }
      default:
        return (c == '-' || is_digit(c)) && number(frame);
    }
  }

  static bool put(Frame* frame, Scalar& s) { return frame == nullptr || !frame->scalar(s); }

  bool container(Frame* frame, size_t depth, bool object) {
    if (depth >= kMaxJsonDepth) return false;
    Frame* inner = nullptr;
    if (frame != nullptr) {
      FrameSlot& child = slots_[depth];
      if (frame->open(object ? Value::Kind::Object : Value::Kind::Array, SourcePos{}, child)) return false;
      inner = child.get();  // none: a member the record does not name, only checked
    }
    skip_space();
    const char last = object ? '}' : ']';
    if (in_.peek() == last) {
      ++in_.at;
    } else {
      for (;;) {
        if (object) {
          skip_space();
          if (in_.get() != '"' || !string(key_)) return false;
          if (inner != nullptr) inner->key(key_);
          skip_space();
          if (in_.get() != ':') return false;
        }
        if (!value(inner, depth + 1)) return false;
        skip_space();
        const int next = in_.get();
        if (next == last) break;
        if (next != ',') return false;
      }
    }
    if (inner == nullptr) return true;
    const bool closed = !inner->close();
    slots_[depth].reset();
    return closed;
  }

  // The rest of a string after its opening quote, unescaped into `out`.
  bool string(std::string& out) {
    out.clear();
    for (;;) {
      const char* run = in_.at;
      while (run < in_.end && kPlain[static_cast<unsigned char>(*run)]) ++run;
      out.append(in_.at, run);
      in_.at = run;
      if (run == in_.end) {
        if (!in_.more()) return false;
        continue;  // the next piece
      }
      const unsigned char c = static_cast<unsigned char>(*in_.at);
      if (c == '"') {
        ++in_.at;
        return true;
      }
      if (c == '\\') {
        ++in_.at;
        if (!escape(out)) return false;
      } else if (c >= 0x80) {
        if (!sequence(out)) return false;
      } else {
        return false;  // a control character
      }
    }
  }

  // A UTF-8 sequence of two to four bytes, well formed (no overlong form, no surrogate, nothing past
  // U+10FFFF).
  bool sequence(std::string& out) {
    const int lead = in_.get();
    int count = 0;
    int low = 0x80;
    int high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      count = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      count = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      count = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    out += static_cast<char>(lead);
    for (int i = 0; i < count; ++i) {
      const int c = in_.get();
      if (c < low || c > high) return false;
      out += static_cast<char>(c);
      low = 0x80;
      high = 0xBF;
    }
    return true;
  }

  bool escape(std::string& out) {
    switch (in_.get()) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return code_point(out);
      default:
        return false;
    }
  }

  // Four hex digits, or -1.
  int hex4() {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = in_.get();
      int digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return -1;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  // The rest of a \u escape: a code point, or a surrogate pair written as two escapes.
  bool code_point(std::string& out) {
    int cp = hex4();
    if (cp < 0) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (in_.get() != '\\' || in_.get() != 'u') return false;
      const int low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }

  bool literal(std::string_view word) {
    for (const char w : word) {
      if (in_.get() != w) return false;
    }
    return true;
  }

  // A number, of the kind the streaming reader's parser gives: without fraction and exponent an
  // unsigned integer, or with a minus a signed one ("-0" too), while it fits in 64 bits; any other
  // a floating-point number, which must be finite. Its bytes are taken as a run of the bytes a
  // number is written with (in valid JSON the byte after a number is never one), and the run must
  // then be one number.
  bool number(Frame* frame) {
    const char* first = in_.at;
    const char* run = first;
    while (run < in_.end && kNumberByte[static_cast<unsigned char>(*run)]) ++run;
    in_.at = run;
    const char* last = run;
    if (run == in_.end) {  // the number may go on in the next piece
      number_.assign(first, run);
      while (in_.at == in_.end && in_.more()) {
        run = in_.at;
        while (run < in_.end && kNumberByte[static_cast<unsigned char>(*run)]) ++run;
        number_.append(in_.at, run);
        in_.at = run;
      }
      first = number_.data();
      last = first + number_.size();
    }
    Scalar s;
    if (!convert(first, last, s)) return false;
    return put(frame, s);
  }

  bool convert(const char* first, const char* last, Scalar& s) {
    const char* p = first;
    const bool negative = p < last && *p == '-';
    if (negative) ++p;
    uint64_t magnitude = 0;
    bool too_large = false;
    if (p < last && *p == '0') {
      ++p;
    } else if (p < last && *p >= '1' && *p <= '9') {
      for (; p < last && is_digit(*p); ++p) {
        const auto digit = static_cast<uint64_t>(*p - '0');
        if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) too_large = true;
        magnitude = magnitude * 10 + digit;
      }
    } else {
      return false;
    }
    bool floating = false;
    if (p < last && *p == '.') {
      floating = true;
      if (!digits(++p, last)) return false;
    }
    if (p < last && (*p == 'e' || *p == 'E')) {
      floating = true;
      ++p;
      if (p < last && (*p == '+' || *p == '-')) ++p;
      if (!digits(p, last)) return false;
    }
    if (p != last) return false;
    constexpr uint64_t kLeastSigned = uint64_t{1} << 63;  // the magnitude of INT64_MIN
    if (!floating && !too_large && !negative) {
      s.kind = Value::Kind::Unsigned;
      s.unsigned_ = magnitude;
      return true;
    }
    if (!floating && !too_large && magnitude <= kLeastSigned) {
      s.kind = Value::Kind::Integer;
      s.integer = magnitude == kLeastSigned ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
      return true;
    }
    // Out of range either way (an overflow, which the parser refuses, or an underflow, which it
    // takes as 0 or a subnormal): left to it.
    double result = 0;
    const auto [ptr, ec] = std::from_chars(first, last, result);
    if (ec != std::errc() || ptr != last || !std::isfinite(result)) return false;
    if (first != number_.data()) number_.assign(first, last);
    s.kind = Value::Kind::Float;
    s.floating = result;
    s.text = &number_;
    return true;
  }

  // One digit or more at `p`, which ends after them.
  static bool digits(const char*& p, const char* last) {
    if (p == last || !is_digit(*p)) return false;
    while (p < last && is_digit(*p)) ++p;
    return true;
  }

  Input& in_;
  std::string key_;
  std::string text_;
  std::string number_;
  // slots_[d] holds the frame of the container read with d containers around it.
  std::unique_ptr<FrameSlot[]> slots_ = std::make_unique<FrameSlot[]>(kMaxJsonDepth + 1);
};

}  // namespace

bool run_json_scan(std::string_view text, Frame& root) {
  Input in(text);
  return Scanner(in).document(root);
}

bool run_json_scan_pieces(FileReader& file, Frame& root) {
  Input in(file);
  return Scanner(in).document(root);
}

}  // namespace launcher::record::stream
