#pragma once
// The built-in table of interface texts: language code -> text key -> text. It is parsed from the
// embedded "frontend/shared/lang.json" on first use and stays unchanged until the process ends.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/result.hpp"

namespace launcher {

class LanguageTable {
 public:
  explicit LanguageTable(nlohmann::json root) : root_(std::move(root)) {}

  // The whole table as parsed, handed unchanged to the page as its catalogue. Objects are ordered
  // by key, so a compact dump lists members in ascending byte order.
  const nlohmann::json& catalog() const { return root_; }

  // The text of key in the language code: the code's entry when it has one (its string, or the key
  // itself when the entry is not a string), else the English entry by the same rule, else the key.
  // A root that is not an object is a fault of the built-in table: throws std::logic_error
  // "lang.json root must be object".
  std::string lookup(std::string_view code, std::string_view key) const;

 private:
  nlohmann::json root_;
};

// Parses a table text with the strict JSON reader. Error: "frontend/shared/lang.json must be valid
// JSON: " followed by the reader's error.
Result<LanguageTable> parse_language_table(std::string_view json_text);

// The built-in table, parsed once per process; concurrent first callers wait for the one parse.
// Broken built-in text is a fatal fault: every call throws std::logic_error with the parse error.
const LanguageTable& load_language_table();

}  // namespace launcher
