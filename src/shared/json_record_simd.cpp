#include "shared/json_record_simd.hpp"

#include <simdjson.h>

#include <memory>
#include <string>

#include "shared/json_parse_input.hpp"

namespace launcher::record::stream {
namespace {

using record::detail::kMaxJsonDepth;

// The parser stores the integer -0 as 0, which the streaming reader takes as a signed integer (and a
// record then refuses): a document that may hold one is left to that reader. "-0." and "-0e…" are
// floating point either way.
bool may_hold_negative_zero(std::string_view text) {
  for (size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    const char next = at + 2 < text.size() ? text[at + 2] : ' ';
    if (next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

class Walker {
 public:
  // Hands `e`, which has `depth` containers around it, to `frame`; false on any problem.
  bool value(simdjson::dom::element e, Frame& frame, size_t depth) {
    using simdjson::dom::element_type;
    Scalar s;
    switch (e.type()) {
      case element_type::OBJECT:
      case element_type::ARRAY:
        return container(e, frame, depth);
      case element_type::STRING: {
        std::string_view view;
        if (e.get_string().get(view) != simdjson::SUCCESS) return false;
        text_.assign(view);
        s.kind = Value::Kind::String;
        s.text = &text_;
        break;
      }
      case element_type::INT64: {
        int64_t v = 0;
        if (e.get_int64().get(v) != simdjson::SUCCESS) return false;
        // Non-negative integers are unsigned to the streaming reader.
        if (v >= 0) {
          s.kind = Value::Kind::Unsigned;
          s.unsigned_ = static_cast<uint64_t>(v);
        } else {
          s.kind = Value::Kind::Integer;
          s.integer = v;
        }
        break;
      }
      case element_type::UINT64: {
        if (e.get_uint64().get(s.unsigned_) != simdjson::SUCCESS) return false;
        s.kind = Value::Kind::Unsigned;
        break;
      }
      case element_type::DOUBLE: {
        // No record takes a floating-point number: reading one is a reading error, whose text (with
        // the literal as written) the streaming reader gives.
        if (e.get_double().get(s.floating) != simdjson::SUCCESS) return false;
        s.kind = Value::Kind::Float;
        break;
      }
      case element_type::BOOL: {
        if (e.get_bool().get(s.boolean) != simdjson::SUCCESS) return false;
        s.kind = Value::Kind::Boolean;
        break;
      }
      case element_type::NULL_VALUE:
        break;
    }
    if (s.kind == Value::Kind::Float) return false;
    return !frame.scalar(s);
  }

 private:
  bool container(simdjson::dom::element e, Frame& frame, size_t depth) {
    if (depth >= kMaxJsonDepth) return false;
    const bool object = e.type() == simdjson::dom::element_type::OBJECT;
    FrameSlot& child = slots_[depth];
    if (frame.open(object ? Value::Kind::Object : Value::Kind::Array, SourcePos{}, child)) return false;
    if (child.get() == nullptr) return within_depth(e, depth + 1);  // a member the record does not name
    Frame& inner = *child.get();
    if (object) {
      for (auto member : simdjson::dom::object(e)) {
        key_.assign(member.key);
        inner.key(key_);
        if (!value(member.value, inner, depth + 1)) return false;
      }
    } else {
      for (simdjson::dom::element item : simdjson::dom::array(e)) {
        if (!value(item, inner, depth + 1)) return false;
      }
    }
    const bool closed = !inner.close();
    child.reset();
    return closed;
  }

  // A skipped value: only its nesting matters.
  bool within_depth(simdjson::dom::element e, size_t depth) {
    if (e.type() == simdjson::dom::element_type::OBJECT) {
      if (depth > kMaxJsonDepth) return false;
      for (auto member : simdjson::dom::object(e)) {
        if (!within_depth(member.value, depth + 1)) return false;
      }
    } else if (e.type() == simdjson::dom::element_type::ARRAY) {
      if (depth > kMaxJsonDepth) return false;
      for (simdjson::dom::element item : simdjson::dom::array(e)) {
        if (!within_depth(item, depth + 1)) return false;
      }
    }
    return true;
  }

  std::string key_;
  std::string text_;
  // slots_[d] holds the frame of the container read with d containers around it.
  std::unique_ptr<FrameSlot[]> slots_ = std::make_unique<FrameSlot[]>(kMaxJsonDepth + 1);
};

}  // namespace

bool run_json_simd(std::string_view text, Frame& root) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return false;
  if (may_hold_negative_zero(text)) return false;
  // A parser per document: its buffers (several times the document) go as soon as it is read.
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (parser.parse(text.data(), text.size(), true).get(document) != simdjson::SUCCESS) return false;
  Walker walker;
  return walker.value(document, root, 0);
}

}  // namespace launcher::record::stream
