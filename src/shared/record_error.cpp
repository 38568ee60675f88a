/*
 * Turns reading errors and offending values into text. A position is first resolved to a line and
 * column, then the message is worded for the dialect; the record reader puts the value
 * descriptions into its type and range errors.
 */
#include "shared/record_error.hpp"

#include <charconv>

namespace launcher::record {
namespace {

SourcePos resolve(SourcePos pos, std::string_view document) {
  if (pos.line != 0) return pos;
  uint32_t line = 1, column = 1;
  // An offset past the end resolves to the end of the document.
  size_t end = std::min<uint64_t>(pos.offset, document.size());
  for (size_t i = 0; i < end; ++i) {
    if (document[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(document[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return SourcePos{line, column, pos.offset};
}

}  // namespace

std::string format_read_error(const ReadError& error, Dialect dialect, std::string_view document) {
  SourcePos p = resolve(error.pos, document);
  // The JSON text leaves out the key path.
  if (dialect == Dialect::Json) {
    return error.message + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
  }
  std::string out = "TOML parse error at line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
  if (!error.key_path.empty()) out += ", key `" + error.key_path + "`";
  out += ": " + error.message;
  return out;
}

std::string describe_unexpected(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Boolean:
      return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Value::Kind::Integer:
      return "integer `" + std::to_string(v.integer) + "`";
    case Value::Kind::Unsigned:
      return "integer `" + std::to_string(v.unsigned_) + "`";
    case Value::Kind::Float: {
      // A number that kept its source text is quoted as written; otherwise to_chars gives the
      // shortest digits that read back as the same value.
      if (!v.text.empty()) return "floating point `" + v.text + "`";
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v.floating);
      return "floating point `" + std::string(buf, r.ptr) + "`";
    }
    case Value::Kind::String:
      return "string \"" + v.text + "\"";
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
    case Value::Kind::Other:
      return v.text;
  }
  return "value";
}

}  // namespace launcher::record
