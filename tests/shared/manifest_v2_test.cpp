/*
 * Reads version 2 manifests with read_manifest_v2 and turns one into a plain Manifest with
 * convert_manifest_v2. Conversion builds each file's download address from the data base URL and
 * the content hash, and that addressing is also tested alone through v2_object_url. A table of
 * documents then pins down what the reader accepts and how its errors begin.
 */
#include "shared/manifest_v2.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/content_address.hpp"

namespace launcher {
namespace {

using ::testing::StartsWith;

const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ManifestV2, ReadsAndConverts) {
  auto v2 = read_manifest_v2(R"({"schema":3,"version":"7.1","mandatory_update":true,
      "data_base_url":"https://cdn.example/game/data//","files":[
      {"relativePath":"bin\\game.exe","hash":")" +
                             kHash + R"(","size":100,"archiveSize":40,"lastUpdateFile":5},
      {"relativePath":"a.txt","hash":"x","size":0,"archiveSize":9,"lastUpdateFile":0,"force":true}]})");
  ASSERT_TRUE(v2.ok()) << v2.error();
  EXPECT_EQ(v2->schema, 3u);
  Manifest m = convert_manifest_v2(*v2);
  EXPECT_EQ(m.version, "7.1");
  EXPECT_TRUE(m.mandatory_update);
  // The base URL is kept as written, while the object addresses below drop its trailing slashes.
  EXPECT_EQ(m.base_url, "https://cdn.example/game/data//");
  ASSERT_EQ(m.files.size(), 2u);

  const FileEntry& e = m.files[0];
  const std::string object = "https://cdn.example/game/data/01/" + kHash + ".zst";
  EXPECT_EQ(e.path, "bin\\game.exe");
  EXPECT_EQ(e.size, 100u);
  EXPECT_FALSE(e.force);
  EXPECT_EQ(e.last_update_file, 5u);
  // The v2 hash goes to blake3, so expected_digest would pick it. The entry is marked compressed,
  // with archiveSize as its compressed size.
  EXPECT_EQ(e.blake3, kHash);
  EXPECT_EQ(e.sha256, "");
  EXPECT_TRUE(e.compressed);
  EXPECT_EQ(e.compressed_size, 40u);
  EXPECT_EQ(e.url_override, object);
  // The whole object becomes a single chunk that repeats the entry's hash, address and compressed
  // size.
  ASSERT_EQ(e.cas_chunks.size(), 1u);
  EXPECT_EQ(e.cas_chunks[0].hash, kHash);
  EXPECT_EQ(e.cas_chunks[0].url, *e.url_override);
  EXPECT_EQ(e.cas_chunks[0].zsize, 40u);

  EXPECT_TRUE(m.files[1].force);
  EXPECT_EQ(m.files[1].cas_chunks[0].url, "https://cdn.example/game/data/00/x.zst");
}

// The folder is the first two bytes of the hash, or 00 when there are fewer or when they end
// inside a character. For a\xC3\xA9 the cut falls after \xC3, so the folder is 00; for \xC3\xA9z
// the two bytes form one whole character and become the folder.
TEST(ManifestV2, ObjectUrl) {
  struct Case {
    std::string base, hash, url;
  } cases[] = {
      {"https://cdn/data//", kHash, "https://cdn/data/01/" + kHash + ".zst"},
      {"https://cdn/data", "ab", "https://cdn/data/ab/ab.zst"},
      {"https://cdn/data", "a", "https://cdn/data/00/a.zst"},
      {"https://cdn/data", "", "https://cdn/data/00/.zst"},
      {"", "abc", "/ab/abc.zst"},
      // Two bytes that end inside a character do not make a folder.
      {"b", "a\xC3\xA9", "b/00/a\xC3\xA9.zst"},
      {"b", "\xC3\xA9z", "b/\xC3\xA9/\xC3\xA9z.zst"},
  };
  for (const auto& c : cases) EXPECT_EQ(v2_object_url(c.base, c.hash), c.url) << c.hash;
  EXPECT_EQ(content_object_name(kHash), "01/" + kHash + ".zst");
}

// In array form an entry needs its first five elements, and only force may be left off.
// lastUpdateFile is required here, so null is refused, unlike in a FileEntry.
TEST(ManifestV2, ReadingRules) {
  const std::string file = R"({"relativePath":"a","hash":"h","size":1,"archiveSize":1,"lastUpdateFile":1})";
  // schema is inserted as raw JSON, so rows can try 3.0 and -3 as well as the u32 limit,
  // 4294967295.
  auto doc = [](const std::string& schema, const std::string& files) {
    return R"({"schema":)" + schema + R"(,"version":"1","data_base_url":"d","files":[)" + files + "]}";
  };
  struct Case {
    std::string doc;
    bool ok;
    std::string error;
  } cases[] = {
      {doc("3", file), true, ""},
      {doc("5", file), true, ""},  // read; the fetch refuses other schemas
      {doc("4294967295", file), true, ""},
      {doc("4294967296", file), false, "invalid value: integer `4294967296`, expected u32"},
      {doc("3.0", file), false, "invalid type: floating point `3.0`, expected u32"},
      {doc("-3", file), false, "invalid value: integer `-3`, expected u32"},
      {doc("3", R"({"relativePath":"a","hash":"h","size":1,"archiveSize":1,"lastUpdateFile":null})"), false,
       "invalid type: null, expected u64"},
      {doc("3", R"({"relativePath":"a","hash":"h","size":1,"archiveSize":1})"), false,
       "missing field `lastUpdateFile`"},
      {doc("3", R"(["a","h",1,1,1])"), true, ""},
      {doc("3", R"(["a","h",1,1])"), false, "invalid length 4, expected struct FileEntryV2 with 6 elements"},
      {doc("3", R"(["a","h",1,1,1,false,0])"), false, "invalid length 7"},
      {R"({"schema":3,"version":"1","files":[]})", false, "missing field `data_base_url`"},
      {R"([3,"1",false,"d"])", false, "invalid length 4, expected struct ManifestV2 with 5 elements"},
  };
  for (const auto& c : cases) {
    auto m = read_manifest_v2(c.doc);
    EXPECT_EQ(m.ok(), c.ok) << c.doc << " " << (m.ok() ? "" : m.error());
    if (!m.ok()) {
      EXPECT_THAT(m.error(), StartsWith(c.error)) << c.doc;
    }
  }
}

}  // namespace
}  // namespace launcher
