#include "shared/json_record_stream.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "shared/json_parse_input.hpp"
#include "shared/text_file.hpp"

namespace launcher::record::stream {
namespace {

using record::detail::kMaxJsonDepth;
using record::detail::TrackingIterator;

// Feeds the parser's events to the frames of the open containers. After the first reading error
// every further value is only parsed; a syntax error or a nesting past the limit ends the parse.
class StreamDriver final : public nlohmann::json_sax<nlohmann::json> {
 public:
  StreamDriver(Frame& root, const char* base, const char* const* cursor) : base_(base), cursor_(cursor) {
    frames_.reserve(kMaxJsonDepth + 1);
    frames_.push_back(&root);
  }

  bool null() override {
    Scalar s;
    return put(s);
  }
  bool boolean(bool val) override {
    Scalar s;
    s.kind = Value::Kind::Boolean;
    s.boolean = val;
    return put(s);
  }
  bool number_integer(number_integer_t val) override {
    Scalar s;
    s.kind = Value::Kind::Integer;
    s.integer = val;
    return put(s);
  }
  bool number_unsigned(number_unsigned_t val) override {
    Scalar s;
    s.kind = Value::Kind::Unsigned;
    s.unsigned_ = val;
    return put(s);
  }
  bool number_float(number_float_t val, const string_t& literal) override {
    Scalar s;
    s.kind = Value::Kind::Float;
    s.floating = val;
    s.text = &literal;
    return put(s);
  }
  bool string(string_t& val) override {
    Scalar s;
    s.kind = Value::Kind::String;
    s.text = &val;
    return put(s);
  }
  bool binary(binary_t&) override { return false; }
  bool key(string_t& val) override {
    if (skip_ == 0) frames_.back()->key(val);
    return true;
  }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    parse_error_ =
        ReadError{record::detail::clean_parse_message(ex.what()), SourcePos{0, 0, position > 0 ? position - 1 : 0}, {}};
    return false;
  }

  // The error that ends the read: a parse error before any reading error.
  const std::optional<ReadError>& parse_failure() const { return parse_error_; }
  const std::optional<ReadError>& read_failure() const { return read_error_; }

 private:
  SourcePos here() const { return SourcePos{0, 0, static_cast<uint64_t>(*cursor_ - base_)}; }

  bool put(Scalar& s) {
    if (skip_ > 0) return true;
    s.pos = here();
    fail(frames_.back()->scalar(s));
    return true;
  }

  bool open(Value::Kind kind) {
    const SourcePos pos = here();
    if (depth_ >= kMaxJsonDepth) {
      parse_error_ = ReadError{"recursion limit exceeded", pos, {}};
      return false;
    }
    ++depth_;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    FrameSlot& child = slots_[frames_.size()];
    if (fail(frames_.back()->open(kind, pos, child))) return true;
    if (child.get() == nullptr) {
      skip_ = 1;
      return true;
    }
    frames_.push_back(child.get());
    return true;
  }

  bool close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    ReadStatus status = frames_.back()->close();
    frames_.pop_back();
    slots_[frames_.size()].reset();
    fail(std::move(status));
    return true;
  }

  // Keeps the first reading error; from then on the whole rest of the document is skipped.
  bool fail(ReadStatus status) {
    if (!status) return false;
    read_error_ = std::move(status);
    skip_ = std::numeric_limits<size_t>::max() / 2;
    return true;
  }

  const char* base_;
  const char* const* cursor_;
  std::vector<Frame*> frames_;  // the root's frame, then one per open container being read
  // slots_[d] holds the frame of the container read at depth d (frames_[d]); the root needs none.
  std::unique_ptr<FrameSlot[]> slots_ = std::make_unique<FrameSlot[]>(kMaxJsonDepth + 1);
  size_t depth_ = 0;
  size_t skip_ = 0;  // open containers being skipped (unknown members, or everything after an error)
  std::optional<ReadError> parse_error_;
  std::optional<ReadError> read_error_;
};

// The bytes of a file as the parser's characters, read a piece at a time into one buffer.
class PieceReader {
 public:
  static constexpr size_t kPieceSize = 64 * 1024;

  explicit PieceReader(FileReader& file) : file_(file) {}

  // Reads the next piece: its bytes, or an empty range at the end of the file (or after a failure).
  std::string_view next() {
    if (failed_) return {};
    auto got = file_.read(buffer_.get(), kPieceSize);
    if (!got) {
      failed_ = true;
      return {};
    }
    const std::string_view piece(buffer_.get(), *got);
    // The parser would take a NUL for the end: the document goes to the reader of the whole text,
    // which refuses it with its position.
    if (piece.find('\0') != std::string_view::npos) {
      failed_ = true;
      return {};
    }
    return piece;
  }
  bool failed() const { return failed_; }

 private:
  FileReader& file_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kPieceSize);
  bool failed_ = false;
};

// The parser's input iterator over the pieces. It holds the current piece itself, so that a
// character costs the parser a compare and an increment; the end is the iterator without a reader
// (or one whose file has ended). The parser keeps one iterator and compares it with the end only.
class PieceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  PieceIterator() = default;
  explicit PieceIterator(PieceReader* reader) : reader_(reader) { refill(); }
  char operator*() const { return *at_; }
  PieceIterator& operator++() {
    if (++at_ == end_) refill();
    return *this;
  }
  PieceIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const PieceIterator& o) const { return (at_ == end_) == (o.at_ == o.end_); }
  bool operator!=(const PieceIterator& o) const { return !(*this == o); }

 private:
  void refill() {
    const std::string_view piece = reader_->next();
    at_ = piece.data();
    end_ = piece.data() + piece.size();
  }

  PieceReader* reader_ = nullptr;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
};

}  // namespace

bool run_json_stream_pieces(FileReader& file, Frame& root) {
  PieceReader reader(file);
  PieceIterator first(&reader);
  // A byte-order mark's first byte: no JSON document starts with it, so the reader of the whole text
  // gives the error.
  if (first != PieceIterator() && *first == '\xEF') return false;
  // Positions are not kept: a document with any problem is read again whole for its error text.
  const char* nowhere = nullptr;
  StreamDriver driver(root, nowhere, &nowhere);
  const bool ok = nlohmann::json::sax_parse(first, PieceIterator(), &driver, nlohmann::json::input_format_t::json, true);
  return ok && !reader.failed() && !driver.parse_failure() && !driver.read_failure();
}

std::string Scalar::describe() const {
  Value v;
  v.kind = kind;
  v.boolean = boolean;
  v.integer = integer;
  v.unsigned_ = unsigned_;
  v.floating = floating;
  if (text != nullptr) v.text = *text;
  return describe_unexpected(v);
}

Status run_json_stream(std::string_view text, Frame& root) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return make_error(format_read_error(ReadError{"expected value", SourcePos{1, 1, 0}, {}}, Dialect::Json, text));
  }
  const char* cursor = text.data();
  StreamDriver driver(root, text.data(), &cursor);
  TrackingIterator first(text.data(), &cursor);
  TrackingIterator last(text.data() + text.size(), nullptr);
  const bool ok = nlohmann::json::sax_parse(first, last, &driver, nlohmann::json::input_format_t::json, true);
  std::optional<ReadError> syntax = driver.parse_failure();
  if (!ok && !syntax) syntax = ReadError{"invalid document", SourcePos{}, {}};
  syntax = record::detail::with_nul_refused(std::move(syntax), text.find('\0'));
  if (syntax) return make_error(format_read_error(*syntax, Dialect::Json, text));
  if (driver.read_failure()) return make_error(format_read_error(*driver.read_failure(), Dialect::Json, text));
  return {};
}

}  // namespace launcher::record::stream
