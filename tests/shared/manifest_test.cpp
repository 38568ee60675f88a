/*
 * Feeds small JSON texts to read_manifest and checks the fields it fills in and the errors it
 * gives back. The result is asked for ok() first, and then gives the manifest through -> or the
 * message through error(). Where a message is checked, its beginning is compared, since a position
 * follows it. Records are tried in object form, where keys name the fields, and in array form,
 * where position does. The last test passes entries on to expected_digest, which picks the hash a
 * file is held to.
 */
#include "shared/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Splices the text in as it stands, so an entry can be in object form, in array form or broken on
// purpose, while the rest of the document stays valid.
std::string with_files(const std::string& files) {
  return R"({"version":"1.2.3","base_url":"","files":[)" + files + "]}";
}

TEST(Manifest, ReadsMinimalDocumentWithDefaults) {
  auto m = read_manifest(with_files(R"({"path":"bin/game.exe","size":10})"));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version, "1.2.3");
  EXPECT_EQ(m->base_url, "");
  EXPECT_FALSE(m->mandatory_update);
  ASSERT_EQ(m->files.size(), 1u);
  const FileEntry& e = m->files[0];
  EXPECT_EQ(e.path, "bin/game.exe");
  EXPECT_EQ(e.size, 10u);
  EXPECT_EQ(e.sha256, "");
  EXPECT_FALSE(e.compressed);
  EXPECT_FALSE(e.compressed_size);
  EXPECT_FALSE(e.url_override);
  EXPECT_FALSE(e.blake3);
  EXPECT_TRUE(e.cas_chunks.empty());
  EXPECT_FALSE(e.force);
  EXPECT_FALSE(e.last_update_file);
}

TEST(Manifest, ReadsEveryField) {
  // Inside the raw string the JSON has two backslashes and decodes them to one, which is also what
  // the escaped C++ literal in the path check spells.
  auto m = read_manifest(R"({"version":"2","base_url":"https://cdn/x","mandatory_update":true,"files":[
      {"path":"a\\b.pak","size":5,"sha256":"s","compressed":true,"compressed_size":3,
       "url_override":"https://o/a","blake3":"b","force":true,"lastUpdateFile":1700000000,
       "cas_chunks":[{"hash":"h1","url":"https://c/1","zsize":7},{"hash":"h2","url":"u2"}]}]})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_TRUE(m->mandatory_update);
  const FileEntry& e = m->files[0];
  EXPECT_EQ(e.path, "a\\b.pak");
  EXPECT_TRUE(e.compressed);
  EXPECT_EQ(e.compressed_size, 3u);
  EXPECT_EQ(e.url_override, "https://o/a");
  EXPECT_EQ(e.blake3, "b");
  EXPECT_TRUE(e.force);
  EXPECT_EQ(e.last_update_file, 1700000000u);
  ASSERT_EQ(e.cas_chunks.size(), 2u);
  EXPECT_EQ(e.cas_chunks[0].zsize, 7u);
  EXPECT_EQ(e.cas_chunks[1].url, "u2");
  EXPECT_FALSE(e.cas_chunks[1].zsize);
}

// Each document lacks exactly one required key, at the top level, in a file entry or in a chunk,
// so there is only one name the error can give.
TEST(Manifest, MissingRequiredKeysAreNamed) {
  struct Case {
    std::string doc, error;
  } cases[] = {
      {R"({"version":"1","base_url":""})", "missing field `files`"},
      {R"({"base_url":"","files":[]})", "missing field `version`"},
      {R"({"version":"1","files":[]})", "missing field `base_url`"},
      {with_files(R"({"size":1})"), "missing field `path`"},
      {with_files(R"({"path":"a"})"), "missing field `size`"},
      {with_files(R"({"path":"a","size":1,"cas_chunks":[{"hash":"h"}]})"), "missing field `url`"},
  };
  for (const auto& c : cases) {
    auto m = read_manifest(c.doc);
    ASSERT_FALSE(m.ok()) << c.doc;
    EXPECT_THAT(m.error(), StartsWith(c.error)) << c.doc;
    EXPECT_THAT(m.error(), HasSubstr(" at line ")) << c.doc;
  }
}

TEST(Manifest, KnownKeysAreExactAndGivenOnce) {
  // A key that differs in letter case is another key, skipped with its value.
  auto skipped = read_manifest(with_files(R"({"path":"a","size":1,"LastUpdateFile":{"any":[1,2]}})"));
  // The value is a map, which a number field would refuse, so success shows that the whole value
  // was stepped over.
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_FALSE(skipped->files[0].last_update_file);

  // A second known key is refused even where both values agree, as with the two empty files
  // arrays; neither the first nor the last one wins.
  struct Case {
    std::string doc, key;
  } repeated[] = {
      {with_files(R"({"path":"a","size":1,"lastUpdateFile":1,"lastUpdateFile":2})"), "lastUpdateFile"},
      {R"({"version":"1","base_url":"","files":[],"files":[]})", "files"},
      {with_files(R"({"path":"a","path":"b","size":1})"), "path"},
      {with_files(R"({"path":"a","size":1,"cas_chunks":[{"hash":"h","url":"u","hash":"g"}]})"), "hash"},
  };
  for (const auto& c : repeated) {
    auto m = read_manifest(c.doc);
    ASSERT_FALSE(m.ok()) << c.doc;
    EXPECT_THAT(m.error(), StartsWith("duplicate field `" + c.key + "`")) << c.doc;
  }
  // Unknown keys may repeat: they are skipped.
  EXPECT_TRUE(read_manifest(with_files(R"({"path":"a","size":1,"x":1,"x":2})")).ok());
}

// Elements map to fields by position: path, size, sha256, compressed, compressed_size,
// url_override, blake3, cas_chunks, force, last_update_file. An entry needs the first six, so five
// elements fail, six and ten pass and eleven fail. A chunk needs two and takes at most three.
TEST(Manifest, ArrayForms) {
  struct Case {
    std::string files;
    bool ok;
    std::string error;
  } cases[] = {
      // url_override (the sixth element) is required in the array form, and may be null.
      {R"(["a",1,"",false,null])", false, "invalid length 5, expected struct FileEntry with 10 elements"},
      {R"(["a",1,"",false,null,null])", true, ""},
      {R"(["a",1,"",true,4,"https://o",null,[],true,9])", true, ""},
      {R"(["a",1,"",true,4,"https://o",null,[],true,9,0])", false, "invalid length 11"},
      {R"({"path":"a","size":1,"cas_chunks":[["h","u"]]})", true, ""},
      {R"({"path":"a","size":1,"cas_chunks":[["h"]]})", false,
       "invalid length 1, expected struct CasChunk with 3 elements"},
      {R"({"path":"a","size":1,"cas_chunks":[["h","u",5,6]]})", false, "invalid length 4"},
  };
  for (const auto& c : cases) {
    auto m = read_manifest(with_files(c.files));
    EXPECT_EQ(m.ok(), c.ok) << c.files << " " << (m.ok() ? "" : m.error());
    if (!m.ok()) {
      EXPECT_THAT(m.error(), StartsWith(c.error)) << c.files;
    }
  }
  // The table checks only acceptance, so two accepted forms are read again to see where their
  // values land. A null in sixth place meets the length rule and still leaves url_override without
  // a value.
  auto six = read_manifest(with_files(R"(["a",1,"",false,null,null])"));
  ASSERT_TRUE(six.ok());
  EXPECT_FALSE(six->files[0].url_override);
  auto chunk = read_manifest(with_files(R"({"path":"a","size":1,"cas_chunks":[["h","u"]]})"));
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(chunk->files[0].cas_chunks[0].hash, "h");
  EXPECT_EQ(chunk->files[0].cas_chunks[0].url, "u");
  EXPECT_FALSE(chunk->files[0].cas_chunks[0].zsize);

  // The manifest itself in array form: files is its fourth element.
  EXPECT_TRUE(read_manifest(R"(["1","",false,[]])").ok());
  // The array form needs all four elements, although mandatory_update may be left out of an
  // object.
  auto short_manifest = read_manifest(R"(["1",""])");
  ASSERT_FALSE(short_manifest.ok());
  EXPECT_THAT(short_manifest.error(), StartsWith("invalid length 2, expected struct Manifest with 4 elements"));
}

// Null is accepted for fields held in an optional. Fields with a plain default, such as sha256,
// compressed, force and cas_chunks, may be left out but not set to null.
TEST(Manifest, NullOnlyStandsForAbsenceInOptionalFields) {
  struct Case {
    std::string entry;
    bool ok;
  } cases[] = {
      {R"({"path":"a","size":1,"compressed_size":null,"url_override":null,"blake3":null,"lastUpdateFile":null})", true},
      {R"({"path":"a","size":1,"cas_chunks":[{"hash":"h","url":"u","zsize":null}]})", true},
      {R"({"path":null,"size":1})", false},
      {R"({"path":"a","size":null})", false},
      {R"({"path":"a","size":1,"sha256":null})", false},
      {R"({"path":"a","size":1,"compressed":null})", false},
      {R"({"path":"a","size":1,"force":null})", false},
      {R"({"path":"a","size":1,"cas_chunks":null})", false},
      {R"({"path":"a","size":1,"cas_chunks":[{"hash":null,"url":"u"}]})", false},
      {R"({"path":"a","size":1,"cas_chunks":[null]})", false},
  };
  for (const auto& c : cases) {
    auto m = read_manifest(with_files(c.entry));
    EXPECT_EQ(m.ok(), c.ok) << c.entry << " " << (m.ok() ? "" : m.error());
  }
  // A null in a required field is reported as a wrong type, not as a missing field, because the
  // key is there.
  auto m = read_manifest(R"({"version":"1","base_url":null,"files":[]})");
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.error(), StartsWith("invalid type: null, expected a string"));
}

// A size must be written as a plain unsigned integer. The largest accepted is 2^64 - 1 and one
// more is refused, as are 1.0 and 1e2, although they stand for whole numbers.
TEST(Manifest, IntegersAndBooleansAreStrict) {
  struct Case {
    std::string value;
    bool ok;
  } sizes[] = {
      {"0", true},
      {"18446744073709551615", true},
      {"18446744073709551616", false},  // past u64: the JSON reader gives a float
      {"-1", false},
      {"-0", false},
      {"1.0", false},
      {"1e2", false},
      {"\"1\"", false},
      {"true", false},
  };
  for (const auto& c : sizes) {
    auto m = read_manifest(with_files(R"({"path":"a","size":)" + c.value + "}"));
    EXPECT_EQ(m.ok(), c.ok) << c.value << " " << (m.ok() ? "" : m.error());
  }
  for (std::string value : {"1", "0", "\"true\"", "null"}) {
    auto m = read_manifest(with_files(R"({"path":"a","size":1,"force":)" + value + "}"));
    EXPECT_FALSE(m.ok()) << value;
  }
  auto m = read_manifest(with_files(R"({"path":"a","size":-1})"));
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.error(), StartsWith("invalid value: integer `-1`, expected u64"));
}

// Whitespace may surround the document, but a byte order mark in front or further text behind
// makes the read fail. An empty array fails too, since the array form needs four elements.
TEST(Manifest, DocumentIsOneValue) {
  const std::string doc = R"({"version":"1","base_url":"","files":[]})";
  EXPECT_TRUE(read_manifest(" \n\t" + doc + "\r\n ").ok());
  EXPECT_FALSE(read_manifest(doc + "x").ok());
  EXPECT_FALSE(read_manifest(doc + doc).ok());
  EXPECT_FALSE(read_manifest("\xEF\xBB\xBF" + doc).ok());
  EXPECT_FALSE(read_manifest("").ok());
  EXPECT_FALSE(read_manifest("[]").ok());
  auto wrong = read_manifest("42");
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error(), StartsWith("invalid type: integer `42`, expected struct Manifest"));
}

// Kind and hex text have to come from the same field, so both are checked: hashing with one
// algorithm and comparing with the other's digest would reject good files. A blake3 that is
// present but empty counts as absent, while a single space does not.
TEST(Manifest, ExpectedDigestPrefersNonEmptyBlake3) {
  struct Case {
    std::optional<std::string> blake3;
    std::string sha256;
    DigestKind kind;
    std::string hex;
  } cases[] = {
      {std::nullopt, "s", DigestKind::Sha256, "s"},
      {std::string(), "s", DigestKind::Sha256, "s"},
      {std::string("b"), "s", DigestKind::Blake3, "b"},
      {std::string(" "), "s", DigestKind::Blake3, " "},  // as written, not trimmed
      {std::nullopt, "", DigestKind::Sha256, ""},
  };
  for (const auto& c : cases) {
    FileEntry e;
    e.blake3 = c.blake3;
    e.sha256 = c.sha256;
    auto d = expected_digest(e);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.hex, c.hex);
  }
  // Read from JSON: null and the empty text both leave the SHA-256 in charge.
  for (std::string b3 : {"null", "\"\""}) {
    auto m = read_manifest(with_files(R"({"path":"a","size":1,"sha256":"s","blake3":)" + b3 + "}"));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(expected_digest(m->files[0]).kind, DigestKind::Sha256);
  }
}

}  // namespace
}  // namespace launcher
