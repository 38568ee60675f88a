#include "shared/json_record_stream.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "shared/json_parse_input.hpp"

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

}  // namespace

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
