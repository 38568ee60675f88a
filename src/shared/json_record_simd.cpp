#include "shared/json_record_simd.hpp"

#include <simdjson.h>

#include <memory>
#include <utility>
#include <string>

#include "shared/json_parse_input.hpp"

namespace launcher::record::stream {
namespace {

using record::detail::kMaxJsonDepth;
namespace od = simdjson::ondemand;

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

// Walks the document on demand and hands every value to the frames. The parser checks only what is
// read, so every value is read, those of members the records do not name as well: a document passes
// only when all of it is valid JSON within the nesting limit.
class Walker {
 public:
  // Hands `v`, which has `depth` containers around it, to `frame`; false on any problem.
  bool value(od::value v, Frame& frame, size_t depth) {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    if (type == od::json_type::object || type == od::json_type::array) {
      return container(v, type == od::json_type::object, frame, depth);
    }
    Scalar s;
    if (!scalar(v, type, s)) return false;
    return !frame.scalar(s);
  }

 private:
  bool scalar(od::value v, od::json_type type, Scalar& s) {
    switch (type) {
      case od::json_type::string: {
        std::string_view view;
        if (v.get_string().get(view) != simdjson::SUCCESS) return false;
        text_.assign(view);
        s.kind = Value::Kind::String;
        s.text = &text_;
        return true;
      }
      case od::json_type::number: {
        od::number_type number;
        if (v.get_number_type().get(number) != simdjson::SUCCESS) return false;
        if (number == od::number_type::unsigned_integer) {
          s.kind = Value::Kind::Unsigned;
          return v.get_uint64().get(s.unsigned_) == simdjson::SUCCESS;
        }
        if (number == od::number_type::signed_integer) {
          int64_t signed_value = 0;
          if (v.get_int64().get(signed_value) != simdjson::SUCCESS) return false;
          // Non-negative integers are unsigned to the streaming reader.
          if (signed_value >= 0) {
            s.kind = Value::Kind::Unsigned;
            s.unsigned_ = static_cast<uint64_t>(signed_value);
          } else {
            s.kind = Value::Kind::Integer;
            s.integer = signed_value;
          }
          return true;
        }
        // No record takes a floating-point number: reading one is a reading error, whose text (with
        // the literal as written) the streaming reader gives. Numbers beyond 64 bits likewise.
        return false;
      }
      case od::json_type::boolean:
        s.kind = Value::Kind::Boolean;
        return v.get_bool().get(s.boolean) == simdjson::SUCCESS;
      case od::json_type::null: {
        bool is_null = false;
        return v.is_null().get(is_null) == simdjson::SUCCESS && is_null;
      }
      default:
        return false;
    }
  }

  bool container(od::value v, bool object, Frame& frame, size_t depth) {
    if (depth >= kMaxJsonDepth) return false;
    FrameSlot& child = slots_[depth];
    if (frame.open(object ? Value::Kind::Object : Value::Kind::Array, SourcePos{}, child)) return false;
    if (child.get() == nullptr) return skipped(v, object, depth + 1);  // a member the record does not name
    Frame& inner = *child.get();
    if (object) {
      od::object members;
      if (v.get_object().get(members) != simdjson::SUCCESS) return false;
      for (auto member : members) {
        od::field field;
        std::string_view key;
        if (std::move(member).get(field) != simdjson::SUCCESS || field.unescaped_key().get(key) != simdjson::SUCCESS) {
          return false;
        }
        key_.assign(key);
        inner.key(key_);
        if (!value(field.value(), inner, depth + 1)) return false;
      }
    } else {
      od::array items;
      if (v.get_array().get(items) != simdjson::SUCCESS) return false;
      for (auto item : items) {
        od::value element;
        if (std::move(item).get(element) != simdjson::SUCCESS || !value(element, inner, depth + 1)) return false;
      }
    }
    const bool closed = !inner.close();
    child.reset();
    return closed;
  }

  // A container that is only checked: every key and value read, the nesting counted.
  bool skipped(od::value v, bool object, size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    if (object) {
      od::object members;
      if (v.get_object().get(members) != simdjson::SUCCESS) return false;
      for (auto member : members) {
        od::field field;
        std::string_view key;
        if (std::move(member).get(field) != simdjson::SUCCESS || field.unescaped_key().get(key) != simdjson::SUCCESS ||
            !checked(field.value(), depth)) {
          return false;
        }
      }
      return true;
    }
    od::array items;
    if (v.get_array().get(items) != simdjson::SUCCESS) return false;
    for (auto item : items) {
      od::value element;
      if (std::move(item).get(element) != simdjson::SUCCESS || !checked(element, depth)) return false;
    }
    return true;
  }

  bool checked(od::value v, size_t depth) {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    if (type == od::json_type::object || type == od::json_type::array) {
      return skipped(v, type == od::json_type::object, depth + 1);
    }
    if (type == od::json_type::number) {
      // Any valid number: integers of every size and floating point.
      double ignored = 0;
      return v.get_double().get(ignored) == simdjson::SUCCESS;
    }
    Scalar ignored;
    return scalar(v, type, ignored);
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
  if (text.find('\0') != std::string_view::npos) return false;  // refused by the streaming reader
  // The parser reads past the end of its input, so it gets a copy with room after it. A parser per
  // document: on demand it keeps far less than the document, and that goes as soon as it is read.
  const simdjson::padded_string padded(text);
  od::parser parser;
  od::document document;
  if (parser.iterate(padded).get(document) != simdjson::SUCCESS) return false;
  od::json_type type;
  if (document.type().get(type) != simdjson::SUCCESS) return false;
  // Only records are read this way; a document that is one scalar is left to the streaming reader.
  if (type != od::json_type::object && type != od::json_type::array) return false;
  od::value top;
  if (document.get_value().get(top) != simdjson::SUCCESS) return false;
  Walker walker;
  if (!walker.value(top, root, 0)) return false;
  // Past the end of the document there is no location; anything there is left to the streaming
  // reader, which refuses it.
  const char* after = nullptr;
  return document.current_location().get(after) == simdjson::OUT_OF_BOUNDS;
}

}  // namespace launcher::record::stream
