#pragma once
// Errors of the record readers and their texts.
#include <optional>
#include <string>
#include <string_view>

#include "shared/record_value.hpp"

namespace launcher::record {

struct ReadError {
  std::string message;   // "missing field `version`", "invalid type: integer `1`, expected a string"
  SourcePos pos;
  std::string key_path;  // "server.mirrors[1]"; empty at the root
};

// Nothing on success.
using ReadStatus = std::optional<ReadError>;

// The reader's error text: for TOML "TOML parse error at line L, column C, key `a.b`: message",
// for JSON "message at line L column C". `document` resolves byte offsets to lines and columns.
std::string format_read_error(const ReadError& error, Dialect dialect, std::string_view document);

// How a value is named in a type error: "integer `-1`", "string \"x\"", "sequence", "map", ...
std::string describe_unexpected(const Value& v);

}  // namespace launcher::record
