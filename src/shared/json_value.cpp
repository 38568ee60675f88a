/*
 * Copies a parsed record tree into an nlohmann value by recursion, one call per nested value, and
 * wraps parsing and writing so that their failures come back as Result errors.
 */
#include "shared/json_value.hpp"

#include "shared/json_document.hpp"

namespace launcher {

nlohmann::json to_json_value(const record::Value& value) {
  using Kind = record::Value::Kind;
  switch (value.kind) {
    case Kind::Boolean:
      return value.boolean;
    case Kind::Integer:
      return value.integer;
    case Kind::Unsigned:
      return value.unsigned_;
    case Kind::Float:
      return value.floating;
    case Kind::String:
      return value.text;
    case Kind::Array: {
      // Made explicitly as an array: a default json value is null, so an empty list would be
      // written as null instead of [].
      auto out = nlohmann::json::array();
      for (const auto& item : value.items) out.push_back(to_json_value(item));
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      // Assignment through the key overwrites, so {"a":1,"a":2} becomes {"a":2}; emplace would
      // keep the 1.
      for (const auto& [key, member] : value.members) out[key] = to_json_value(member);
      return out;
    }
    case Kind::Null:
    case Kind::Other:
      break;
  }
  return nullptr;
}

Result<nlohmann::json> parse_json_value(std::string_view text) {
  auto doc = record::parse_json_document(text);
  if (!doc) return std::move(doc).take_error();
  return to_json_value(*doc);
}

Result<std::string> dump_json(const nlohmann::json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace launcher
