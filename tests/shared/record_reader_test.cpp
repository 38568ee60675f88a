/*
 * Runs the record reader over small records in JSON and TOML. Each record has a Traits
 * specialization that lists its fields in order and says how absence is treated, and read_json and
 * read_toml work from that list. Similar rules are then tried in both formats: objects or tables
 * by key, arrays by position, unknown keys skipped, numbers and booleans checked strictly. The
 * formats part ways on surplus array elements, which JSON refuses and TOML ignores. Refusals are
 * tested with tables that pair a text with a part of the expected error.
 */
#include "shared/record_reader.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace launcher {
namespace {

// Small records that exercise every kind of field the reader knows.
struct Chunk {
  std::string hash;
  // May be left out of the array form as well, because its trait is defaulted, not absent_allowed
  // like note in Sample.
  std::optional<uint64_t> zsize;
};

struct Sample {
  std::string name;
  uint64_t size = 0;
  std::optional<std::string> note;  // may be left out of an object, needed in the array form
  bool flag = false;
  // A default other than zero shows that an absent field keeps its initial value and is not
  // cleared.
  uint32_t small = 7;
  std::vector<Chunk> chunks;
};

// Gives a Sample a key of its own. The root of a TOML document is a table, so the array and inline
// forms of Sample can only be tried as a value under a key.
struct Holder {
  Sample sample;
};

}  // namespace
}  // namespace launcher

namespace launcher::record {

// A specialization must stand in a namespace that encloses the primary template, so the unnamed
// namespace is closed above and opened again below. name appears in the message for a wrong type,
// length in the one for a wrong element count.
template <>
struct Traits<Chunk> {
  static constexpr std::string_view name = "struct Chunk";
  static constexpr std::string_view length = "struct Chunk with 2 elements";
  static constexpr auto fields = std::make_tuple(required("hash", &Chunk::hash), defaulted("zsize", &Chunk::zsize));
};

template <>
struct Traits<Sample> {
  static constexpr std::string_view name = "struct Sample";
  // The count is plain text, so it has to be changed together with the tuple.
  static constexpr std::string_view length = "struct Sample with 6 elements";
  // The tuple order gives the positions of the array form. A required field must be given in both
  // forms. An absent_allowed key may be missing from an object, but an array has to reach it, so
  // the shortest array here is three long. Defaulted fields may be missing in both.
  static constexpr auto fields =
      std::make_tuple(required("name", &Sample::name), required("size", &Sample::size),
                      absent_allowed("note", &Sample::note), defaulted("flag", &Sample::flag),
                      defaulted("small", &Sample::small), defaulted("chunks", &Sample::chunks));
};

template <>
struct Traits<Holder> {
  static constexpr std::string_view name = "struct Holder";
  static constexpr std::string_view length = "struct Holder with 1 element";
  static constexpr auto fields = std::make_tuple(required("sample", &Holder::sample));
};

}  // namespace launcher::record

namespace launcher {
namespace {

struct Refused {
  std::string text;
  std::string error_part;  // a part of the reader's error text
};

TEST(JsonRecordReader, ReadsObjectForm) {
  auto r = record::read_json<Sample>(
      R"({"name":"a","size":18446744073709551615,"note":"n","flag":true,"small":4294967295,)"
      R"("chunks":[{"hash":"h1","zsize":3},{"hash":"h2"}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->size, UINT64_MAX);
  EXPECT_EQ(r->note, "n");
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->small, UINT32_MAX);
  ASSERT_EQ(r->chunks.size(), 2u);
  EXPECT_EQ(r->chunks[0].zsize, 3u);
  EXPECT_EQ(r->chunks[1].hash, "h2");
  EXPECT_FALSE(r->chunks[1].zsize.has_value());
}

TEST(JsonRecordReader, MissingOptionalKeysAndNullsTakeTheirDefaults) {
  auto r = record::read_json<Sample>(" \n\t{\"size\":0,\"note\":null,\"name\":\"\","
                                     "\"chunks\":[{\"hash\":\"h\",\"zsize\":null}]}\r\n ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->note.has_value());
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->small, 7u);
  ASSERT_EQ(r->chunks.size(), 1u);
  EXPECT_FALSE(r->chunks[0].zsize.has_value());
}

TEST(JsonRecordReader, SkipsUnknownKeysAtEveryLevel) {
  // Size holds a string and HASH a number, so matching keys without regard to case would end in a
  // type error. The unknown x appears twice, which only known keys may not do.
  auto r = record::read_json<Sample>(
      R"({"x":{"deep":[1,{"y":null}],"z":-1.5},"name":"a","Size":"no","size":1,"x":2,)"
      R"("chunks":[{"hash":"h","extra":[true,{}],"HASH":1}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size, 1u);
  EXPECT_EQ(r->chunks.at(0).hash, "h");
}

TEST(JsonRecordReader, ReadsArrayForm) {
  // Null fills the third place, so the length rule is met while note stays without a value. The
  // three fields after it keep their defaults.
  auto shortest = record::read_json<Sample>(R"(["a",1,null])");
  ASSERT_TRUE(shortest.ok()) << shortest.error();
  EXPECT_EQ(shortest->name, "a");
  EXPECT_FALSE(shortest->note.has_value());
  EXPECT_EQ(shortest->small, 7u);

  auto full = record::read_json<Sample>(R"(["a",2,"n",true,5,[["h",9],["g"]]])");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->note, "n");
  EXPECT_EQ(full->small, 5u);
  ASSERT_EQ(full->chunks.size(), 2u);
  EXPECT_EQ(full->chunks[0].zsize, 9u);
  EXPECT_EQ(full->chunks[1].hash, "g");
}

TEST(JsonRecordReader, RefusesWhatTheRulesRefuse) {
  // An empty object reports name, the first required field in tuple order. The 200000 open
  // brackets sit under an unknown key, so the depth limit has to hold while skipping too, and it
  // is reported before the missing closing brackets are.
  const Refused cases[] = {
      {R"({"name":"a"})", "missing field `size`"},
      {R"({})", "missing field `name`"},
      {R"({"name":"a","size":1,"chunks":[{"zsize":1}]})", "missing field `hash`"},
      {R"({"name":"a","name":"b","size":1})", "duplicate field `name`"},
      {R"({"name":"a","size":1,"chunks":[{"hash":"h","hash":"h"}]})", "duplicate field `hash`"},
      {"\xEF\xBB\xBF{\"name\":\"a\",\"size\":1}", "expected value at line 1 column 1"},
      {R"({"name":"a","size":1} x)", "expected end of input"},
      {R"({"name":"a","size":1}{})", "expected end of input"},
      {"", "unexpected end of input"},
      {R"({"name":"a","size":1)", "unexpected end of input"},
      // Integers: unsigned JSON integers within the field's range only.
      {R"({"name":"a","size":-0})", "expected u64"},
      {R"({"name":"a","size":-2})", "invalid value: integer `-2`, expected u64"},
      {R"({"name":"a","size":2.0})", "invalid type: floating point `2.0`, expected u64"},
      {R"({"name":"a","size":1e2})", "expected u64"},
      {R"({"name":"a","size":18446744073709551616})", "expected u64"},
      {R"({"name":"a","size":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"name":"a","size":1,"small":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","size":1,"small":-1})", "expected u32"},
      // Strict kinds, null only where a field is optional.
      {R"({"name":1,"size":1})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","size":1,"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"name":null,"size":1})", "invalid type: null, expected a string"},
      {R"({"name":"a","size":null})", "invalid type: null, expected u64"},
      {R"({"name":"a","size":1,"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"a","size":1,"chunks":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"a","size":1,"chunks":{}})", "invalid type: map, expected a sequence"},
      {R"({"name":"a","size":1,"chunks":["h"]})", "invalid type: string \"h\", expected struct Chunk"},
      {R"("a")", "invalid type: string \"a\", expected struct Sample"},
      // Array form: every field up to the last one the form needs, never more than the fields.
      {R"(["a"])", "invalid length 1, expected struct Sample with 6 elements"},
      {R"(["a",1])", "invalid length 2, expected struct Sample with 6 elements"},
      {R"(["a",1,null,false,7,[],"extra"])", "invalid length 7"},
      {R"(["a",1,null,false,7,[["h",1,2]]])", "invalid length 3"},
      {R"(["a",1,null,false,7,[[]]])", "invalid length 0, expected struct Chunk with 2 elements"},
      // Texts must be UTF-8; nesting is bounded.
      {"{\"name\":\"\xFF\",\"size\":1}", "invalid string"},
      {"{\"x\":" + std::string(200000, '[') + "}", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = record::read_json<Sample>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << "\n  -> " << r.error();
  }
}

TEST(JsonRecordReader, ReadsMapsOfRecords) {
  // Names in a map are data, not fields, so a repeated one is accepted and the later record
  // replaces the earlier: b ends with hash z, not x. The values may mix object and array form.
  auto r = record::read_json<std::unordered_map<std::string, Chunk>>(
      R"({"b":{"hash":"x"},"a":["y",3],"b":{"hash":"z"}})");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at("a").hash, "y");
  EXPECT_EQ(r->at("a").zsize, 3u);
  EXPECT_EQ(r->at("b").hash, "z");  // the last of a repeated name

  auto empty = record::read_json<std::map<std::string, Chunk>>("{}");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());

  // A map has no array form, so an empty array is a wrong type here, where a record would report
  // its length.
  const Refused cases[] = {
      {R"([])", "invalid type: sequence, expected a map"},
      {R"({"a":{"hash":1}})", "expected a string"},
      {R"({"a":{}})", "missing field `hash`"},
  };
  for (const auto& c : cases) {
    auto refused = record::read_json<std::map<std::string, Chunk>>(c.text);
    ASSERT_FALSE(refused.ok()) << c.text;
    EXPECT_NE(refused.error().find(c.error_part), std::string::npos) << c.text << "\n  -> " << refused.error();
  }
}

TEST(JsonRecordReader, ErrorTextGivesThePosition) {
  auto r = record::read_json<Sample>("{\"name\":\"a\",\n\"size\":-2}");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 matches only at the start, which makes this a prefix test. The line is 2
  // because the break comes before size, and the column is left open.
  EXPECT_EQ(r.error().rfind("invalid value: integer `-2`, expected u64 at line 2 column ", 0), 0u) << r.error();
}

TEST(JsonRecordReader, NestingUpToTheLimitReads) {
  // The outer object adds one level to the 127 arrays, which makes 128. name and size come after
  // the nested value, so skipping must also stop at the right place.
  std::string deep = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + ",\"name\":\"a\",\"size\":1}";
  auto r = record::read_json<Sample>(deep);
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST(TomlRecordReader, ReadsTablesInlineTablesAndArraysOfTables) {
  // TOML integers are signed 64-bit here, so size stops at 2^63 - 1, where the JSON test goes up
  // to 2^64 - 1.
  auto r = record::read_toml<Sample>(
      "name = \"a\"\nsize = 9223372036854775807\nnote = \"n\"\nflag = true\nsmall = 4294967295\n"
      "[[chunks]]\nhash = \"h1\"\nzsize = 3\n[[chunks]]\nhash = \"h2\"\n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size, 9223372036854775807u);
  EXPECT_EQ(r->small, UINT32_MAX);
  ASSERT_EQ(r->chunks.size(), 2u);
  EXPECT_EQ(r->chunks[0].zsize, 3u);
  EXPECT_FALSE(r->chunks[1].zsize.has_value());

  auto inline_form = record::read_toml<Holder>("sample = { name = \"b\", size = 0, chunks = [{ hash = \"h\" }] }");
  ASSERT_TRUE(inline_form.ok()) << inline_form.error();
  EXPECT_EQ(inline_form->sample.name, "b");
  EXPECT_FALSE(inline_form->sample.note.has_value());
  EXPECT_EQ(inline_form->sample.chunks.at(0).hash, "h");
}

TEST(TomlRecordReader, SkipsUnknownKeysAtEveryLevel) {
  // The loose keys come before the first table header, since after it they would belong to that
  // table. Dates are skipped like other unknown values, and Name = 5 would be a type error if case
  // were ignored.
  auto r = record::read_toml<Holder>(
      "when = 1979-05-27T07:32:00Z\nother = [1, \"x\", { y = 2 }]\n"
      "[unknown]\nkey = { deep = [[1], [2.5]] }\n"
      "[sample]\nName = 5\nname = \"a\"\nsize = 1\nextra = 1979-05-27\n"
      "[[sample.chunks]]\nhash = \"h\"\nmore = { a = [] }\n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->sample.name, "a");
  EXPECT_EQ(r->sample.chunks.at(0).hash, "h");
}

TEST(TomlRecordReader, ArrayFormIgnoresExtraElements) {
  // Both levels carry surplus elements: "extra" and a table after the sixth field of the sample,
  // "x" after the second of the chunk. The JSON reader refuses such arrays.
  auto r = record::read_toml<Holder>("sample = [\"a\", 1, \"n\", true, 5, [[\"h\", 2, \"x\"]], \"extra\", { z = 1 }]");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->sample.note, "n");
  EXPECT_EQ(r->sample.small, 5u);
  EXPECT_EQ(r->sample.chunks.at(0).zsize, 2u);

  // TOML has no null, so the shortest array needs a real text in the place of note.
  auto shortest = record::read_toml<Holder>("sample = [\"a\", 1, \"n\"]");
  ASSERT_TRUE(shortest.ok()) << shortest.error();
  EXPECT_FALSE(shortest->sample.flag);
  EXPECT_EQ(shortest->sample.small, 7u);
}

TEST(TomlRecordReader, RefusesWhatTheRulesRefuse) {
  // In size = -1 the value starts at column 8, after seven characters, and that is the position
  // reported. A missing field has no value to point at, so the first row gives the start of the
  // document. In chunks[0][1] the indexes count from zero: first chunk, second element, which is
  // zsize.
  const Refused cases[] = {
      {"name = \"a\"", "TOML parse error at line 1, column 1: missing field `size`"},
      {"Name = \"a\"\nsize = 1", "missing field `name`"},
      {"name = \"a\"\nname = \"b\"\nsize = 1", "TOML parse error at line 2"},  // the grammar refuses it
      {"name = \"a\"\nsize = -1", "TOML parse error at line 2, column 8, key `size`: invalid value: integer `-1`, expected u64"},
      {"name = \"a\"\nsize = 1.5", "invalid type: floating point `1.5`, expected u64"},
      {"name = \"a\"\nsize = \"1\"", "invalid type: string \"1\", expected u64"},
      {"name = \"a\"\nsize = 1\nsmall = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"name = 1\nsize = 1", "invalid type: integer `1`, expected a string"},
      {"name = \"a\"\nsize = 1\nflag = 1", "invalid type: integer `1`, expected a boolean"},
      {"name = \"a\"\nsize = 1\nflag = \"true\"", "expected a boolean"},
      {"name = \"a\"\nsize = 1\nchunks = \"h\"", "invalid type: string \"h\", expected a sequence"},
      {"name = \"a\"\nsize = 1\nchunks = { hash = \"h\" }", "invalid type: map, expected a sequence"},
      {"name = \"a\"\nsize = 1\nnote = 1979-05-27", "expected a string"},
      {"name = \"a\"\nsize = 1\nchunks = [[\"h\", -3]]", "key `chunks[0][1]`: invalid value: integer `-3`, expected u64"},
      {"name = \"a\"\nsize = 1\nchunks = [[]]", "invalid length 0, expected struct Chunk with 2 elements"},
      {"name = \"a\" x", "TOML parse error at line 1"},
  };
  for (const auto& c : cases) {
    auto r = record::read_toml<Sample>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << "\n  -> " << r.error();
  }

  // The outer key shows how a path grows on the way down: table key, array index, then field name.
  const Refused nested[] = {
      {"sample = \"a\"", "key `sample`: invalid type: string \"a\", expected struct Sample"},
      {"sample = [\"a\", 1]", "key `sample`: invalid length 2, expected struct Sample with 6 elements"},
      {"[sample]\nname = \"a\"\nsize = 1\n[[sample.chunks]]\nzsize = 1",
       "missing field `hash`"},
      {"[sample]\nname = \"a\"\nsize = 1\n[[sample.chunks]]\nhash = 5",
       "key `sample.chunks[0].hash`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : nested) {
    auto r = record::read_toml<Holder>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << "\n  -> " << r.error();
  }
}

TEST(TomlRecordReader, FirstFailureInFileOrderIsReported) {
  // toml++ keeps tables sorted by key; the reader must still meet the keys in file order.
  auto r = record::read_toml<Sample>("size = \"late\"\nname = 1\n");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("key `size`"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace launcher
