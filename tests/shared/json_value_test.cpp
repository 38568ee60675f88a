/*
 * Checks that parsing to an untyped value is strict, keeps the kinds of numbers apart and refuses
 * NUL bytes, and that dumping copes with broken UTF-8.
 */
#include "shared/json_value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace launcher {
namespace {

TEST(JsonValue, StrictParseToUntypedValue) {
  auto v = parse_json_value(R"({"a": [1, -2, 2.5, "s", true, null], "b": {"c": 18446744073709551615}})");
  ASSERT_TRUE(v.ok()) << v.error();
  // Only a check for unsigned tells 1 from -2 here, as nlohmann's is_number_integer is true for
  // both.
  EXPECT_TRUE((*v)["a"][0].is_number_unsigned());
  EXPECT_TRUE((*v)["a"][1].is_number_integer());
  EXPECT_TRUE((*v)["a"][2].is_number_float());
  EXPECT_EQ((*v)["b"]["c"].get<uint64_t>(), 18446744073709551615u);
  EXPECT_EQ((*v)["a"][5], nullptr);

  for (const char* bad : {"\xEF\xBB\xBF{}", "{} []", "{", "", "[1,]"}) EXPECT_FALSE(parse_json_value(bad).ok()) << bad;

  // The parser would stop at a NUL byte and take what came before it.
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL in the string, so the parser really gets them.
  for (const std::string& bad : {"123\0garbage"s, "{\"cmd\":\"exit\"}\0{\"cmd\":\"x\"}"s, "[\"a\0\"]"s}) {
    auto read = parse_json_value(bad);
    ASSERT_FALSE(read.ok()) << ::testing::PrintToString(bad);
    EXPECT_TRUE(read.error().starts_with("unexpected NUL byte (U+0000) at line 1 column ")) << read.error();
  }
}

TEST(JsonValue, DumpReplacesBrokenUtf8InsteadOfThrowing) {
  nlohmann::json v = nlohmann::json::object();
  v[std::string("k\xFF")] = std::string("v\xC3");
  auto compact = dump_json(v);
  ASSERT_TRUE(compact.ok()) << compact.error();
  // The stray bytes FF and C3 each become EF BF BD, the UTF-8 form of U+FFFD, in the key as in the
  // value.
  EXPECT_EQ(*compact, "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}");
  auto pretty = dump_json(nlohmann::json{{"a", 1}}, 2);
  EXPECT_EQ(*pretty, "{\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace launcher
