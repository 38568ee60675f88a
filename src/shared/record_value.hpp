#pragma once
// A parsed TOML or JSON document as one tree that keeps member order and repeated keys, so that
// records can be read from either by the same rules.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace launcher::record {

enum class Dialect { Toml, Json };

struct SourcePos {
  uint32_t line = 0;    // 1-based; 0 when only the byte offset is known
  uint32_t column = 0;  // 1-based
  uint64_t offset = 0;  // byte offset into the document
};

struct Value {
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object, Other };

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;    // Kind::Integer (signed: TOML integers, negative JSON integers)
  uint64_t unsigned_ = 0; // Kind::Unsigned (non-negative JSON integers)
  double floating = 0;    // Kind::Float
  std::string text;       // Kind::String; for Float the literal; for Other a description
  std::vector<Value> items;                             // Kind::Array
  std::vector<std::pair<std::string, Value>> members;   // Kind::Object, in document order
  SourcePos pos;
};

}  // namespace launcher::record
