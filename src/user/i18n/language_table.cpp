#include "user/i18n/language_table.hpp"

#include <stdexcept>

#include "shared/embedded_files.hpp"
#include "shared/json_document.hpp"

namespace launcher {
namespace {

constexpr std::string_view kInvalidTable = "frontend/shared/lang.json must be valid JSON";
constexpr std::string_view kRootNotObject = "lang.json root must be object";

nlohmann::json to_json(record::Value&& value) {
  using Kind = record::Value::Kind;
  switch (value.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Boolean:
      return value.boolean;
    case Kind::Integer:
      return value.integer;
    case Kind::Unsigned:
      return value.unsigned_;
    case Kind::Float:
      return value.floating;
    case Kind::String:
      return std::move(value.text);
    case Kind::Array: {
      nlohmann::json array = nlohmann::json::array();
      for (auto& item : value.items) array.push_back(to_json(std::move(item)));
      return array;
    }
    case Kind::Object: {
      nlohmann::json object = nlohmann::json::object();
      // A repeated key keeps its last value, as JSON readers commonly do.
      for (auto& [key, member] : value.members) object[key] = to_json(std::move(member));
      return object;
    }
    case Kind::Other:
      break;
  }
  return nullptr;
}

// The entry's text by the lookup rule, or nothing when the object lacks the key.
const nlohmann::json* find_entry(const nlohmann::json& root, std::string_view code, std::string_view key) {
  auto language = root.find(code);
  if (language == root.end() || !language->is_object()) return nullptr;
  auto entry = language->find(key);
  if (entry == language->end()) return nullptr;
  return &*entry;
}

}  // namespace

std::string LanguageTable::lookup(std::string_view code, std::string_view key) const {
  if (!root_.is_object()) throw std::logic_error(std::string(kRootNotObject));
  const nlohmann::json* entry = find_entry(root_, code, key);
  if (entry == nullptr) entry = find_entry(root_, "en", key);
  if (entry != nullptr && entry->is_string()) return entry->get<std::string>();
  return std::string(key);
}

Result<LanguageTable> parse_language_table(std::string_view json_text) {
  auto tree = record::parse_json_document(json_text);
  if (!tree.ok()) return make_error(std::string(kInvalidTable) + ": " + tree.error());
  return LanguageTable(to_json(std::move(tree).value()));
}

const LanguageTable& load_language_table() {
  // A function-local static is initialised exactly once, and concurrent first callers block until
  // it is; the parse reports failure as a value, so a broken text is never parsed twice.
  static const Result<LanguageTable> table = parse_language_table(embedded::language_table_json);
  if (!table.ok()) throw std::logic_error(table.error());
  return table.value();
}

}  // namespace launcher
