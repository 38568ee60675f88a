#pragma once
// Untyped JSON values: strict reading through the record tree reader, and writing that never
// throws on text that is not valid UTF-8.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shared/record_value.hpp"
#include "shared/result.hpp"

namespace launcher {

// The untyped value of a record tree. Of a key given twice the last value is kept; non-negative
// integers become unsigned, negative ones signed, other numbers floating point.
nlohmann::json to_json_value(const record::Value& value);

// Parses one whole JSON document strictly (no byte-order mark, nothing after the value) into an
// untyped value; the reader's error text on failure.
Result<nlohmann::json> parse_json_value(std::string_view text);

// Serialises a value: compact when `indent` is negative, else pretty with that many blanks per
// level. Bytes that are not valid UTF-8 are written as U+FFFD; a failure of the writer comes back
// as its text, never as an exception.
Result<std::string> dump_json(const nlohmann::json& value, int indent = -1);

}  // namespace launcher
