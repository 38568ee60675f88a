/*
 * Parses TOML with toml++ and copies the result into the program's own value tree, so nothing
 * returned refers to the parser's objects. convert and convert_table call each other down the
 * nesting: one picks the kind of a node, the other restores the order of a table's keys. A parse
 * error is caught at the entry point and becomes an error text.
 */
#include "shared/toml_document.hpp"

#include <algorithm>
#include <toml++/toml.h>

#include "shared/record_error.hpp"

namespace launcher::record {
namespace {

// toml++ reports a line and a column but no byte offset, so the offset stays 0.
SourcePos pos_of(const toml::source_region& r) {
  return SourcePos{static_cast<uint32_t>(r.begin.line), static_cast<uint32_t>(r.begin.column), 0};
}

Value convert(const toml::node& node);

Value convert_table(const toml::table& table) {
  Value v;
  v.kind = Value::Kind::Object;
  v.pos = pos_of(table.source());
  // toml++ iterates tables in key order; records are read in file order.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  // Only pointers are collected: the keys and nodes stay in the table, which outlives the sort,
  // and nothing is copied until the order is settled.
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  // The column decides between keys on one line, so the inline table { b = 1, a = 2 } keeps b
  // first.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  v.members.reserve(entries.size());
  for (const auto& [key, node] : entries) v.members.emplace_back(std::string(key->str()), convert(*node));
  return v;
}

Value convert(const toml::node& node) {
  Value v;
  v.pos = pos_of(node.source());
  switch (node.type()) {
    case toml::node_type::table:
      return convert_table(*node.as_table());
    case toml::node_type::array:
      v.kind = Value::Kind::Array;
      for (const auto& item : *node.as_array()) v.items.push_back(convert(item));
      break;
    case toml::node_type::string:
      v.kind = Value::Kind::String;
      v.text = node.as_string()->get();
      break;
    case toml::node_type::integer:
      v.kind = Value::Kind::Integer;
      v.integer = node.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      v.kind = Value::Kind::Float;
      v.floating = node.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      v.kind = Value::Kind::Boolean;
      v.boolean = node.as_boolean()->get();
      break;
    // TOML dates, times and date-times end here: their value is dropped, and only this word and
    // the position remain.
    default:
      v.kind = Value::Kind::Other;
      v.text = "datetime";
      break;
  }
  return v;
}

}  // namespace

Result<Value> parse_toml_document(std::string_view text) {
  try {
    toml::table root = toml::parse(text);
    Value v = convert_table(root);
    // The root stands for the whole document, so its position is set to the first character.
    v.pos = SourcePos{1, 1, 0};
    return v;
  } catch (const toml::parse_error& e) {
    ReadError err{std::string(e.description()), pos_of(e.source()), {}};
    return make_error(format_read_error(err, Dialect::Toml, text));
  }
}

}  // namespace launcher::record
