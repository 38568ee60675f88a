#pragma once
// Reading typed records from TOML or JSON value trees.
//
// A record is read from an object (table) or from an array whose elements are its fields in
// declared order. In object form unknown keys are skipped, a known key given twice is refused and
// the first missing required field is named. In array form a short array is refused with the
// record's length text when it ends before a field that the array form needs; extra elements are
// ignored in TOML and refused in JSON. Nothing is converted between kinds.
//
// A record type T describes itself with a specialisation:
//
//   template <> struct record::Traits<Foo> {
//     static constexpr std::string_view name = "struct Foo";
//     static constexpr std::string_view length = "struct Foo with 2 elements";
//     static constexpr auto fields = std::make_tuple(
//         record::required("a", &Foo::a), record::defaulted("b", &Foo::b));
//   };
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/digest_text.hpp"
#include "shared/json_document.hpp"
#include "shared/record_error.hpp"
#include "shared/record_value.hpp"
#include "shared/result.hpp"
#include "shared/toml_document.hpp"

namespace launcher::record {

template <class T>
struct Traits;

enum class Presence {
  Required,   // needed in both forms
  Defaulted,  // may be left out in both forms; keeps the record's default
  Absent,     // may be left out of an object (stays empty); needed in the array form
};

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  Presence presence;
};

template <class C, class M>
constexpr Field<C, M> required(std::string_view name, M C::*member) {
  return {name, member, Presence::Required};
}
template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view name, M C::*member) {
  return {name, member, Presence::Defaulted};
}
template <class C, class M>
constexpr Field<C, M> absent_allowed(std::string_view name, M C::*member) {
  return {name, member, Presence::Absent};
}

struct Context {
  Dialect dialect;
  std::vector<std::string> path;

  std::string key_path() const {
    std::string out;
    for (const auto& p : path) {
      if (!out.empty() && p.front() != '[') out += '.';
      out += p;
    }
    return out;
  }
  ReadError error(std::string message, const SourcePos& pos) const { return ReadError{std::move(message), pos, key_path()}; }
  ReadError invalid_type(const Value& v, std::string_view expected) const {
    return error("invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected), v.pos);
  }
};

template <class T>
concept Record = requires { Traits<T>::name; Traits<T>::fields; };

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class V>
struct is_string_map<std::map<std::string, V>> : std::true_type {};
template <class V>
struct is_string_map<std::unordered_map<std::string, V>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
ReadStatus read_value(const Value& v, T& out, Context& ctx);

namespace detail {

template <class U>
ReadStatus read_unsigned(const Value& v, U& out, Context& ctx, std::string_view type_name) {
  uint64_t value = 0;
  if (v.kind == Value::Kind::Unsigned) {
    value = v.unsigned_;
  } else if (v.kind == Value::Kind::Integer) {
    if (v.integer < 0 || ctx.dialect == Dialect::Json) {
      return ctx.error("invalid value: " + describe_unexpected(v) + ", expected " + std::string(type_name), v.pos);
    }
    value = static_cast<uint64_t>(v.integer);
  } else {
    return ctx.invalid_type(v, type_name);
  }
  if (value > std::numeric_limits<U>::max()) {
    return ctx.error("invalid value: " + describe_unexpected(v) + ", expected " + std::string(type_name), v.pos);
  }
  out = static_cast<U>(value);
  return std::nullopt;
}

template <class F>
struct field_member;
template <class C, class M>
struct field_member<Field<C, M>> {
  using type = M;
};

template <class Tuple, class Fn, size_t... I>
void for_each_field(const Tuple& t, Fn&& fn, std::index_sequence<I...>) {
  (fn(std::integral_constant<size_t, I>{}, std::get<I>(t)), ...);
}
template <class Tuple, class Fn>
void for_each_field(const Tuple& t, Fn&& fn) {
  for_each_field(t, std::forward<Fn>(fn), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class T>
ReadStatus read_record(const Value& v, T& out, Context& ctx) {
  constexpr auto& fields = Traits<T>::fields;
  constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;

  if (v.kind == Value::Kind::Object) {
    std::array<bool, count> seen{};
    for (const auto& [key, member] : v.members) {
      ReadStatus status;
      for_each_field(fields, [&](auto index, const auto& field) {
        if (status || key != field.name) return;
        if (seen[index]) {
          status = ctx.error("duplicate field `" + key + "`", member.pos);
          return;
        }
        seen[index] = true;
        ctx.path.push_back(key);
        status = read_value(member, out.*(field.member), ctx);
        if (!status) ctx.path.pop_back();
      });
      if (status) return status;
    }
    ReadStatus missing;
    for_each_field(fields, [&](auto index, const auto& field) {
      if (!missing && !seen[index] && field.presence == Presence::Required) {
        missing = ctx.error("missing field `" + std::string(field.name) + "`", v.pos);
      }
    });
    return missing;
  }

  if (v.kind == Value::Kind::Array) {
    ReadStatus status;
    const size_t n = v.items.size();
    for_each_field(fields, [&](auto index, const auto& field) {
      if (status) return;
      if (index < n) {
        ctx.path.push_back("[" + std::to_string(index) + "]");
        status = read_value(v.items[index], out.*(field.member), ctx);
        if (!status) ctx.path.pop_back();
      } else if (field.presence != Presence::Defaulted) {
        status = ctx.error("invalid length " + std::to_string(n) + ", expected " + std::string(Traits<T>::length), v.pos);
      }
    });
    if (status) return status;
    if (ctx.dialect == Dialect::Json && n > count) {
      return ctx.error("invalid length " + std::to_string(n) + ", expected fewer elements in array", v.pos);
    }
    return std::nullopt;
  }

  return ctx.invalid_type(v, Traits<T>::name);
}

}  // namespace detail

template <class T>
ReadStatus read_value(const Value& v, T& out, Context& ctx) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind != Value::Kind::String) return ctx.invalid_type(v, "a string");
    out = v.text;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, DigestText>) {
    if (v.kind != Value::Kind::String) return ctx.invalid_type(v, "a string");
    out.assign(v.text);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind != Value::Kind::Boolean) return ctx.invalid_type(v, "a boolean");
    out = v.boolean;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return detail::read_unsigned(v, out, ctx, "u64");
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return detail::read_unsigned(v, out, ctx, "u32");
  } else if constexpr (is_optional<T>::value) {
    if (v.kind == Value::Kind::Null) {
      out.reset();
      return std::nullopt;
    }
    typename T::value_type inner{};
    if (auto err = read_value(v, inner, ctx)) return err;
    out = std::move(inner);
    return std::nullopt;
  } else if constexpr (is_vector<T>::value) {
    if (v.kind != Value::Kind::Array) return ctx.invalid_type(v, "a sequence");
    T result;
    result.reserve(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) {
      ctx.path.push_back("[" + std::to_string(i) + "]");
      typename T::value_type item{};
      if (auto err = read_value(v.items[i], item, ctx)) return err;
      ctx.path.pop_back();
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return std::nullopt;
  } else if constexpr (is_string_map<T>::value) {
    if (v.kind != Value::Kind::Object) return ctx.invalid_type(v, "a map");
    T result;
    if constexpr (requires { result.reserve(size_t{}); }) result.reserve(v.members.size());
    for (const auto& [key, member] : v.members) {
      ctx.path.push_back(key);
      typename T::mapped_type item{};
      if (auto err = read_value(member, item, ctx)) return err;
      ctx.path.pop_back();
      result.insert_or_assign(key, std::move(item));
    }
    out = std::move(result);
    return std::nullopt;
  } else {
    static_assert(Record<T>, "no reader for this type");
    return detail::read_record(v, out, ctx);
  }
}

// Reads a record from a parsed document; `document` is the text it was parsed from (for the
// positions of errors).
template <class T>
Result<T> read_from_value(const Value& root, Dialect dialect, std::string_view document, T initial = T{}) {
  Context ctx{dialect, {}};
  if (auto err = read_value(root, initial, ctx)) return make_error(format_read_error(*err, dialect, document));
  return initial;
}

// Parses a whole TOML document and reads its root table as T.
template <class T>
Result<T> read_toml(std::string_view text, T initial = T{}) {
  auto doc = parse_toml_document(text);
  if (!doc) return std::move(doc).take_error();
  return read_from_value<T>(*doc, Dialect::Toml, text, std::move(initial));
}

// Reads a whole JSON document as T straight from the parser's events (json_record_stream.hpp):
// the same rules, results and error texts as reading its value tree, without building the tree.
template <class T>
Result<T> read_json_stream(std::string_view text, T initial);

// The same, parsed with simdjson where the document allows it (json_record_simd.hpp): the same
// results and error texts as read_json_stream, in about three quarters of its time for a manifest of
// 100,000 files. Its buffers are a few times the document, so a file too large to hold whole (the
// file-state cache) is read in pieces by the streaming reader instead (read_json_file).
template <class T>
Result<T> read_json_fast(std::string_view text, T initial);

// Parses a whole JSON document and reads it as T.
template <class T>
Result<T> read_json(std::string_view text, T initial = T{}) {
  return read_json_fast<T>(text, std::move(initial));
}

// The same through the document's value tree; kept as the reference the streaming reader is
// checked against.
template <class T>
Result<T> read_json_tree(std::string_view text, T initial = T{}) {
  auto doc = parse_json_document(text);
  if (!doc) return std::move(doc).take_error();
  return read_from_value<T>(*doc, Dialect::Json, text, std::move(initial));
}

}  // namespace launcher::record

#include "shared/json_record_stream.hpp"
