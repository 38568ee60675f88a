#pragma once
// Strict parsing of a JSON document into a record value tree: one value with white space around
// it and nothing else, no byte-order mark, at most 128 levels of nesting, members kept in order
// with repeated keys.
#include <string_view>

#include "shared/record_value.hpp"
#include "shared/result.hpp"

namespace launcher::record {

// The document's value, or the reader's error text ("expected value at line 1 column 1").
Result<Value> parse_json_document(std::string_view text);

}  // namespace launcher::record
