/*
 * Builds a Value tree from JSON text by letting nlohmann's SAX parser drive a builder. Each parser
 * event becomes a Value, stored where the stack of open containers points. The parser's iterator
 * advances a shared cursor, from which the builder takes each value's offset. A failed parse
 * yields formatted error text in place of the tree.
 */
#include "shared/json_document.hpp"

#include <nlohmann/json.hpp>

#include "shared/json_parse_input.hpp"
#include "shared/record_error.hpp"

namespace launcher::record {
namespace {

using detail::kMaxJsonDepth;
using detail::TrackingIterator;

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(const char* base, const char* const* cursor) : base_(base), cursor_(cursor) {}

  bool null() override { return put(Value{}); }
  bool boolean(bool val) override {
    Value v;
    v.kind = Value::Kind::Boolean;
    v.boolean = val;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t val) override {
    Value v;
    v.kind = Value::Kind::Integer;
    v.integer = val;
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t val) override {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_ = val;
    return put(std::move(v));
  }
  bool number_float(number_float_t val, const string_t& s) override {
    Value v;
    v.kind = Value::Kind::Float;
    v.floating = val;
    v.text = s;
    return put(std::move(v));
  }
  bool string(string_t& val) override {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(val);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Value v;
    v.kind = Value::Kind::Object;
    return open(std::move(v));
  }
  // Appends without looking for an equal key, so repeats survive. The null placeholder is
  // overwritten by the value event that follows.
  bool key(string_t& val) override {
    stack_.back()->members.emplace_back(std::move(val), Value{});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value v;
    v.kind = Value::Kind::Array;
    return open(std::move(v));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // The parser counts characters from 1, so an error on the first one (position 1) becomes
    // offset 0.
    error_ = ReadError{detail::clean_parse_message(ex.what()), SourcePos{0, 0, position > 0 ? position - 1 : 0}, {}};
    return false;
  }

  Value take_root() { return std::move(root_); }
  const std::optional<ReadError>& error() const { return error_; }

 private:
  // The cursor is already past what the parser has consumed: in "[7]" the array gets offset 1, not
  // 0.
  SourcePos here() const { return SourcePos{0, 0, static_cast<uint64_t>(*cursor_ - base_)}; }

  Value* slot() {
    if (stack_.empty()) return &root_;
    Value* top = stack_.back();
    if (top->kind == Value::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  bool put(Value v) {
    v.pos = here();
    *slot() = std::move(v);
    return true;
  }
  bool open(Value v) {
    v.pos = here();
    // Tested before pushing: with 128 containers open, the 129th is refused. Returning false
    // raises no parse_error event, so the error is recorded here.
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = ReadError{"recursion limit exceeded", v.pos, {}};
      return false;
    }
    Value* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
    return true;
  }

  const char* base_;
  const char* const* cursor_;
  Value root_;
  // Points into root_'s tree. A vector grows only while its owner is on top, when no pointer to
  // its elements remains here, so reallocation leaves none dangling.
  std::vector<Value*> stack_;
  std::optional<ReadError> error_;
};

}  // namespace

Result<Value> parse_json_document(std::string_view text) {
  // nlohmann would silently skip a byte-order mark, so it must be refused before parsing.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return make_error(format_read_error(ReadError{"expected value", SourcePos{1, 1, 0}, {}}, Dialect::Json, text));
  }
  const char* cursor = text.data();
  TreeBuilder builder(text.data(), &cursor);
  TrackingIterator first(text.data(), &cursor);
  TrackingIterator last(text.data() + text.size(), nullptr);
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  std::optional<ReadError> err = builder.error();
  // Covers a stop that recorded no error, such as binary() returning false.
  if (!ok && !err) err = ReadError{"invalid document", SourcePos{}, {}};
  err = detail::with_nul_refused(std::move(err), text.find('\0'));
  if (err) return make_error(format_read_error(*err, Dialect::Json, text));
  return builder.take_root();
}

}  // namespace launcher::record
