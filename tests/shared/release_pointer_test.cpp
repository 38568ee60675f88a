/*
 * Checks how a release pointer document is read and which text its signature covers. Each test
 * builds JSON text, passes it to read_release_pointer and looks at either the fields or the start
 * of the error. The document may be an object with named fields or an array with the values in a
 * fixed order.
 */
#include "shared/release_pointer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher {
namespace {

using ::testing::StartsWith;

// The schema is pasted in as raw JSON, so a case can supply a string, null or a float as easily as
// a number. The blanks inside the version and hash show whether the reader trims.
std::string pointer(const std::string& schema) {
  return R"({"schema":)" + schema +
         R"(,"manifest_version":"1.0 ","manifest_blake3":" AB ","manifest_url":"/game/manifests/1.json","sig":""})";
}

TEST(ReleasePointer, ReadsFieldsAsWritten) {
  auto p = read_release_pointer(pointer("2"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->schema, 2u);
  EXPECT_EQ(p->manifest_version, "1.0 ");
  EXPECT_EQ(p->manifest_blake3, " AB ");
  EXPECT_EQ(p->manifest_url, "/game/manifests/1.json");
  EXPECT_EQ(p->sig, "");
  // The signed text keeps the values exactly, joined by one line feed, none at the end.
  EXPECT_EQ(pointer_signed_message(*p), "1.0 \n AB ");
}

TEST(ReleasePointer, SchemaIsAnUnsigned32BitInteger) {
  struct Case {
    std::string schema;
    bool ok;
    std::string error;
  } cases[] = {
      {"5", true, ""},
      {"0", true, ""},
      {"2.0", false, "invalid type: floating point `2.0`, expected u32"},
      {"-2", false, "invalid value: integer `-2`, expected u32"},
      {"2e0", false, "invalid type: floating point"},
      {"\"2\"", false, "invalid type: string \"2\", expected u32"},
      {"null", false, "invalid type: null, expected u32"},
      {"4294967296", false, "invalid value"},
  };
  for (const auto& c : cases) {
    auto p = read_release_pointer(pointer(c.schema));
    EXPECT_EQ(p.ok(), c.ok) << c.schema;
    if (!p.ok()) {
      EXPECT_THAT(p.error(), StartsWith(c.error)) << c.schema;
    }
  }
}

TEST(ReleasePointer, EveryFieldIsRequired) {
  for (std::string key : {"schema", "manifest_version", "manifest_blake3", "manifest_url", "sig"}) {
    std::string doc = pointer("2");
    auto at = doc.find("\"" + key + "\"");
    ASSERT_NE(at, std::string::npos);
    // Renaming the key keeps the document valid JSON, so the error can only come from the absent
    // field. The 2 counts the quotes around the key.
    doc.replace(at, key.size() + 2, "\"x_" + key + "\"");
    auto p = read_release_pointer(doc);
    ASSERT_FALSE(p.ok()) << key;
    EXPECT_THAT(p.error(), StartsWith("missing field `" + key + "`"));
  }
  // In array form the position names the field, and an empty sig still counts as present.
  EXPECT_TRUE(read_release_pointer(R"([2,"v","h","u",""])").ok());
  auto short_form = read_release_pointer(R"([2,"v","h","u"])");
  ASSERT_FALSE(short_form.ok());
  EXPECT_THAT(short_form.error(), StartsWith("invalid length 4, expected struct ReleasePointer with 5 elements"));
}

}  // namespace
}  // namespace launcher
