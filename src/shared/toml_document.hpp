#pragma once
// Parsing a TOML document into a record value tree (tables in file order).
#include <string>
#include <string_view>

#include "shared/record_value.hpp"
#include "shared/result.hpp"

namespace launcher::record {

// The document's root table, or the TOML reader's error text
// ("TOML parse error at line 3, column 7: ...").
Result<Value> parse_toml_document(std::string_view text);

}  // namespace launcher::record
