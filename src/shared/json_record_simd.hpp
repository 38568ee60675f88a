#pragma once
// The fast path of reading typed records from JSON: the document is parsed with simdjson and its
// values handed to the same record frames as the streaming reader (json_record_stream.hpp), so the
// record rules are the same code. The fast path only ever gives a record that was read without any
// problem; a document it cannot take as it is (any syntax or reading error, a nesting past the limit,
// a byte-order mark, numbers whose kind it cannot tell exactly) is left to the streaming reader, which
// then gives the result and the exact error text.
#include <string_view>

#include "shared/json_record_stream.hpp"

namespace launcher::record::stream {

// Reads the whole document into `root` and answers true, or answers false and leaves whatever it
// wrote (to be thrown away).
bool run_json_simd(std::string_view text, Frame& root);

}  // namespace launcher::record::stream

namespace launcher::record {

template <class T>
Result<T> read_json_fast(std::string_view text, T initial) {
  // The fast path reads into `initial` itself, so that room made in it beforehand is used; the
  // streaming reader starts again from a copy of what it held.
  T spare = initial;
  stream::detail::RootFrame<T> root(initial);
  if (stream::run_json_simd(text, root)) return initial;
  return read_json_stream<T>(text, std::move(spare));
}

}  // namespace launcher::record
