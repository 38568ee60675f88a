/*
 * Runs the record readers over the same JSON texts and requires one outcome from them. Part, Item
 * and Box are sample records whose Traits give the rules for their fields. expect_same_as_tree
 * reads a text with the tree reader and holds the streaming, simdjson and file readers to its
 * value or its error text. Manifest has a loop of its own, since it is compared by same_manifest.
 * The tests at the end go below these entry points and drive run_json_simd and
 * run_json_stream_pieces directly, through a RootFrame bound to the object being filled.
 */
#include "shared/json_record_stream.hpp"
#include "shared/json_record_simd.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/manifest.hpp"
#include "support/process_runner.hpp"
#include "user/patcher/file_state_cache.hpp"

namespace launcher {
namespace {

// The innermost record. The defaulted operator== compares member by member, and the generic
// same_value depends on it, as it does for Item and Box.
struct Part {
  std::string hash;
  std::optional<uint64_t> zsize;
  bool operator==(const Part&) const = default;
};

// Holds one member of each kind the readers must handle: text, integers of two widths, an
// optional, a flag, a list of records and a map of records.
struct Item {
  std::string name;
  uint64_t size = 0;
  std::optional<std::string> note;  // needed in the array form, may be left out of an object
  bool flag = false;
  // The default is not zero, so a reader that loses it for a missing member gives a value
  // different from the tree reader's.
  uint32_t small = 7;
  std::vector<Part> parts;
  std::map<std::string, Part> named;
  bool operator==(const Item&) const = default;
};

// The record at the top of most documents here. Through `items` and `extra` it nests an Item both
// in a list and in an optional.
struct Box {
  std::string label;
  std::vector<Item> items;
  std::optional<Item> extra;
  bool operator==(const Box&) const = default;
};

}  // namespace
}  // namespace launcher

namespace launcher::record {

// A specialization has to stand in the namespace of the primary template and be declared before
// the first use that would instantiate it, so these come ahead of the tests.
template <>
struct Traits<Part> {
  static constexpr std::string_view name = "struct Part";
  static constexpr std::string_view length = "struct Part with 2 elements";
  // The order in the tuple is also the order of the array form: ["g",3] gives hash "g" and zsize
  // 3, and ["h"] leaves zsize at its default.
  static constexpr auto fields = std::make_tuple(required("hash", &Part::hash), defaulted("zsize", &Part::zsize));
};

template <>
struct Traits<Item> {
  static constexpr std::string_view name = "struct Item";
  // The number is written by hand and has to match the tuple below, here 7 fields from `name` to
  // `named`.
  static constexpr std::string_view length = "struct Item with 7 elements";
  // By position, ["n",1,null,false,7,[],{}] fills name, size, note, flag, small, parts and named.
  // Moving an entry therefore changes what an array means, while the object form, which goes by
  // names, stays the same.
  static constexpr auto fields =
      std::make_tuple(required("name", &Item::name), required("size", &Item::size), absent_allowed("note", &Item::note),
                      defaulted("flag", &Item::flag), defaulted("small", &Item::small),
                      defaulted("parts", &Item::parts), defaulted("named", &Item::named));
};

template <>
struct Traits<Box> {
  static constexpr std::string_view name = "struct Box";
  static constexpr std::string_view length = "struct Box with 3 elements";
  // `label` and `items` are required, so ["a"] is too short, while `extra` may be left out.
  static constexpr auto fields = std::make_tuple(required("label", &Box::label), required("items", &Box::items),
                                                 defaulted("extra", &Box::extra));
};

}  // namespace launcher::record

namespace launcher {
namespace {

// The general case, for types with an operator==. It is a template so that the plain overload
// below wins for the type that needs another comparison.
template <class T>
bool same_value(const T& a, const T& b) {
  return a == b;
}
// Overload resolution prefers a plain function to a template when both match equally well. For
// this type, equality means equal entries.
bool same_value(const FileStateCache& a, const FileStateCache& b) { return a.entries == b.entries; }

// The document read from a file in pieces.
template <class T>
Result<T> read_from_file(const std::string& text) {
  testing::TempDir dir;
  testing::write_file(dir / "record.json", text);
  // The file reader takes a function that makes the starting value, where the in-memory readers
  // take the value itself. Both start from T{}.
  return record::read_json_file<T>(dir / "record.json", kSmallFileMaxBytes, [] { return T{}; });
}

// Every reader must agree exactly with the tree reader: the same success and value, or the same
// error text. `read_json_fast` is the simdjson reader with its fall-back to the streaming one.
template <class T>
void expect_same_as_tree(const std::string& text) {
  // The tree reader's result is the sole expectation. The case tables do not state whether a text
  // should read, so a new case tests agreement and not a particular outcome.
  auto tree = record::read_json_tree<T>(text);
  // Each reader gets its own fresh T{}, so nothing one of them stored can reach another.
  const std::pair<const char*, Result<T>> readers[] = {{"stream", record::read_json_stream<T>(text, T{})},
                                                       {"simdjson", record::read_json_fast<T>(text, T{})},
                                                       {"file", read_from_file<T>(text)}};
  for (const auto& [name, read] : readers) {
    // Stops before a value or an error is taken from a result of the other kind. ASSERT leaves
    // just this helper, and the caller goes on with its next text.
    ASSERT_EQ(read.ok(), tree.ok()) << text << "\n  " << name << ": " << (read ? "ok" : read.error())
                                    << "\n  tree: " << (tree ? "ok" : tree.error());
    if (tree) {
      EXPECT_TRUE(same_value(*read, *tree)) << name << ": " << text;
    } else {
      EXPECT_EQ(read.error(), tree.error()) << name << ": " << text;
    }
  }
}

TEST(JsonRecordStream, AgreesWithTheTreeReaderOnRecords) {
  // The outer object and 127 arrays make 128 open levels, and the next text makes 129. The list
  // below puts the first among the texts that read and the second among the errors.
  const std::string deep_skipped = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + ",\"label\":\"a\",\"items\":[]}";
  const std::string too_deep = "{\"x\":" + std::string(128, '[') + std::string(128, ']') + ",\"label\":\"a\",\"items\":[]}";
  // Several texts hold two mistakes, so that the choice of the one reported is compared as well.
  // {"label":5,"items":[{"size":1}]} has a mistyped label and then an item without a name; the
  // text after it has the same two in the opposite order.
  const std::string cases[] = {
      // Reads: both forms, defaults, unknown members with nested values, nulls of optionals.
      R"({"label":"a","items":[]})",
      R"( {"label":"a","items":[{"name":"n","size":1}],"extra":null} )",
      R"({"label":"a","unknown":{"deep":[1,{"x":[]}]},"items":[["n",18446744073709551615,null,true,4294967295,[["h"],["g",3]],{"k":["v"]}]]})",
      R"({"items":[{"name":"n","size":2,"note":"t","named":{"b":{"hash":"1"},"a":["2",9],"b":{"hash":"3"}}}],"label":"z"})",
      R"(["a",[{"name":"n","size":0,"Size":"ignored","parts":[{"hash":"h","zsize":null}]}],{"name":"e","size":5}])",
      R"({"label":"\u00e9\n\"q\"","items":[],"LABEL":1})",
      deep_skipped,
      // Missing, duplicate and mistyped fields, in every place, and which comes first.
      R"({"items":[]})",
      R"({"label":"a"})",
      R"({"label":"a","items":[{"size":1}]})",
      R"({"label":"a","items":[],"label":"b"})",
      R"({"label":"a","items":[{"name":"n","size":1,"size":2}]})",
      R"({"label":"a","items":[{"name":"n","size":1,"parts":[{"hash":"h","hash":"i"}]}]})",
      R"({"label":5,"items":[{"size":1}]})",
      R"({"items":[{"size":1}],"label":5})",
      R"({"items":[{"name":"n","size":1}],"label":{}})",
      R"({"label":[],"items":[]})",
      R"({"label":"a","items":{}})",
      R"({"label":"a","items":"x"})",
      R"({"label":"a","items":[5]})",
      R"({"label":"a","items":[null]})",
      R"({"label":"a","items":[{"name":"n","size":-1}]})",
      R"({"label":"a","items":[{"name":"n","size":-0}]})",
      R"({"label":"a","items":[{"name":"n","size":1.0}]})",
      R"({"label":"a","items":[{"name":"n","size":1e2}]})",
      R"({"label":"a","items":[{"name":"n","size":18446744073709551616}]})",
      R"({"label":"a","items":[{"name":"n","size":1,"small":4294967296}]})",
      R"({"label":"a","items":[{"name":"n","size":1,"flag":"true"}]})",
      R"({"label":"a","items":[{"name":"n","size":1,"flag":null}]})",
      R"({"label":"a","items":[{"name":"n","size":1,"note":7}]})",
      R"({"label":"a","items":[{"name":"n","size":1,"parts":null}]})",
      R"({"label":"a","items":[{"name":"n","size":1,"named":[]}]})",
      R"({"label":"a","items":[{"name":"n","size":1,"named":{"k":{}}}]})",
      R"({"label":"a","items":[{"name":"n","size":1,"named":{"k":"v"}}]})",
      R"({"label":"a","items":[{"name":"n","size":1,"parts":[true]}]})",
      // Array form lengths.
      R"(["a"])",
      R"(["a",[],null,1])",
      R"({"label":"a","items":[["n",1]]})",
      R"({"label":"a","items":[["n",1,null,false,7,[],{},"extra"]]})",
      R"({"label":"a","items":[["n",1,null,false,7,[[]]]]})",
      R"({"label":"a","items":[["n",1,null,false,7,[["h",1,2]]]]})",
      R"({"label":"a","items":[["n",1,null,false,7,[["h",1,2]]],{"size":1}]})",
      // Syntax errors win over reading errors that come before them.
      R"({"label":5,"items":[]} x)",
      R"({"label":5,"items":[}})",
      R"({"label":"a","items":[{"size":1}],"extra":tru})",
      R"({"label":"a","label":"b","items":[])",
      "{\"label\":\"\xFF\",\"items\":[]}",
      "{\"label\":5,\"items\":[],\"x\":\"\xC3\"}",
      "\xEF\xBB\xBF{\"label\":\"a\",\"items\":[]}",
      R"({"label":5,"x":)" + std::string(200, '[') + "}",
      too_deep,
      "",
      "  ",
      "{",
      "[]",
      "null",
      "\"text\"",
      "12",
      R"({"label":"a","items":[]}{})",
      "{\"label\":\"a\",\n  \"items\":[{\"name\":\"n\",\n\"size\":-2}]}",
      // What the simdjson parser reads otherwise than the streaming one, or not at all.
      R"({"label":"a-0","items":[{"name":"n","size":0,"x":[-0,-0.0,-0e1]}]})",
      R"({"label":"a","items":[{"name":"n","size":0,"x":[1e400]}]})",
      R"({"label":"a","items":[{"name":"n","size":0,"x":[99999999999999999999,-9223372036854775809,2.5e-400]}]})",
      R"({"label":"\udc00","items":[]})",
      R"({"label":"\ud83d\ude00\u0000\/","items":[],"\u006cabel":"b"})",
      R"({"\u006cabel":"a","items":[{"name":"n","s\u0069ze":7}]})",
      "{\"label\":\"a\x01\",\"items\":[]}",
      // Members the record does not name are checked all the same, however deep.
      R"({"label":"a","items":[],"x":"\q"})",
      R"({"label":"a","items":[],"x":["\ud800"]})",
      R"({"label":"a","items":[],"x":{"a":[nul]}})",
      R"({"label":"a","items":[],"x":[01]})",
      R"({"label":"a","items":[],"x":{"\u00zz":1}})",
      R"({"label":"a","items":[],"x":{"k":1,"k":2.5e3,"m":[true,false,null,"s",-1,18446744073709551616]}})",
      R"({"label":"a","items":[]}   )",
      R"({"label":"a","items":[]} ])",
      R"({"label":"a","items":[],})",
      R"({"label":"a","items":[1,]})",
      "{\"label\":\"a\",\"items\":[]}\x01",
      "{\"label\":\"a\",\"items\":[]}\n\t\r ",
      R"({"label":"a","items":[{"name":"n","size":01}]})",
      R"({"label":"a","items":[{"name":"n","size":1,"flag":false,"small":0}]})",
  };
  for (const auto& text : cases) expect_same_as_tree<Box>(text);
}

// The parser itself takes a NUL byte for the end of its input; every reader refuses one, inside a
// string or outside, at its place, unless a syntax error comes before it.
TEST(JsonRecordStream, EveryReaderRefusesARawNulByte) {
  using namespace std::string_literals;
  // The record is 24 characters long, so a NUL put straight after it is at column 25, and one
  // after an added space at column 26.
  const std::string record = R"({"label":"a","items":[]})";
  // A document longer than the file reader's first piece, the NUL in a later one.
  const std::string long_label(100 * 1024, 'x');
  // The s suffix on the literals keeps their full length. Without it, a std::string made from the
  // literal would end at the first NUL and the case would test nothing. The expected error of the
  // syntax case is taken from the tree reader on the text up to the bad token.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {record + "\0"s, "unexpected NUL byte (U+0000) at line 1 column 25"},
      {record + "\0anything"s, "unexpected NUL byte (U+0000) at line 1 column 25"},
      {record + " \0 {}"s, "unexpected NUL byte (U+0000) at line 1 column 26"},
      {"{\"label\":\"a\0b\",\"items\":[]}"s, "unexpected NUL byte (U+0000) at line 1 column 12"},
      {"{\"label\":\"a\",\n\"items\":[\0]}"s, "unexpected NUL byte (U+0000) at line 2 column 10"},
      {"{\"label\":\"a\",\"items\":[],\"x\":[1,\0]}"s, "unexpected NUL byte (U+0000) at line 1 column 32"},
      {"{\"label\":tru\0e,\"items\":[]}"s, "unexpected NUL byte (U+0000) at line 1 column 13"},
      {"\0"s + record, "unexpected NUL byte (U+0000) at line 1 column 1"},
      // A reading error before the NUL does not hide it; a syntax error before it does.
      {"{\"label\":5,\"items\":[]}\0"s, "unexpected NUL byte (U+0000) at line 1 column 23"},
      {"{\"label\":x,\"items\":[]}\0"s, record::read_json_tree<Box>("{\"label\":x").error()},
      {"{\"label\":\"" + long_label + "\",\"items\":[]}\0"s,
       "unexpected NUL byte (U+0000) at line 1 column " + std::to_string(long_label.size() + 24)},
  };
  // The tree reader is one of the readers under test here, and the errors are mostly fixed texts,
  // so a mistake common to the readers would show.
  for (const auto& c : cases) {
    const std::pair<const char*, Result<Box>> readers[] = {{"tree", record::read_json_tree<Box>(c.text)},
                                                           {"stream", record::read_json_stream<Box>(c.text, Box{})},
                                                           {"simdjson", record::read_json_fast<Box>(c.text, Box{})},
                                                           {"file", read_from_file<Box>(c.text)}};
    for (const auto& [name, read] : readers) {
      // PrintToString makes the NUL visible in the message, and the cut at 60 bytes keeps the long
      // label out of it.
      ASSERT_FALSE(read.ok()) << name << ": " << ::testing::PrintToString(c.text.substr(0, 60));
      EXPECT_EQ(read.error(), c.error) << name << ": " << ::testing::PrintToString(c.text.substr(0, 60));
    }
  }
  // Written as an escape, a NUL is an ordinary character of a string.
  for (const auto& read : {record::read_json_tree<Box>(R"({"label":"a\u0000b","items":[]})"),
                           read_from_file<Box>(R"({"label":"a\u0000b","items":[]})")}) {
    ASSERT_TRUE(read.ok()) << read.error();
    // The suffix matters here too: the label must have three characters, with the NUL in the
    // middle.
    EXPECT_EQ(read->label, "a\0b"s);
  }
}

TEST(JsonRecordStream, AgreesWithTheTreeReaderOnListsAndMapsAtTheTop) {
  const std::string cases[] = {
      R"([])", R"([{"hash":"a"},["b",2]])", R"([{"hash":"a"},{}])", R"({})", R"([1])",
      R"({"a":{"hash":"x"},"a":["y",3]})", R"({"a":{"hash":1}})", R"({"a":[]})", R"({"a":null})",
  };
  for (const auto& text : cases) {
    // Each text is read as four types, so one that suits the list is a mismatch for the maps and
    // the other way round. The mismatches compare the error texts.
    expect_same_as_tree<std::vector<Part>>(text);
    expect_same_as_tree<std::map<std::string, Part>>(text);
    expect_same_as_tree<std::unordered_map<std::string, Part>>(text);
    expect_same_as_tree<std::optional<Part>>(text);
  }
}

TEST(JsonRecordStream, AgreesWithTheTreeReaderOnTheFileStateCache) {
  const std::string sha(64, 'a');
  // The array form of an entry holds four values, as in [1,2,"x",3]; one too few and one too many
  // follow it. The cache itself is a record of one field, hence [{}] beside [{},{}]. Object
  // members are also given in reverse order, with an unknown one among them.
  const std::string cases[] = {
      "{}",
      "[]",
      "[{}]",
      "[{},{}]",
      R"({"entries":{"a/b":{"size":1,"modified_unix_sec":2,"sha256":")" + sha + R"(","last_seen_unix_sec":3}}})",
      R"({"entries":{"a":[1,2,"x",3],"b":{"last_seen_unix_sec":3,"sha256":"y","modified_unix_sec":2,"size":1,"z":[]}}})",
      R"({"entries":{"a":[1,2,"x"]}})",
      R"({"entries":{"a":[1,2,"x",3,4]}})",
      R"({"entries":{"a":{"size":1,"modified_unix_sec":2,"sha256":"x"}}})",
      R"({"entries":{"a":{"size":1,"size":1,"modified_unix_sec":2,"sha256":"x","last_seen_unix_sec":3}}})",
      R"({"entries":{},"entries":{}})",
      R"({"entries":{"a":{"size":-1,"modified_unix_sec":2,"sha256":"x","last_seen_unix_sec":3}}})",
      R"({"entries":[]})",
      R"({"other":1})",
      R"({"entries":{"a":[1,2,"x",3]}} [)",
  };
  for (const auto& text : cases) expect_same_as_tree<FileStateCache>(text);
}

// Compares two manifests field by field and returns false at the first difference. A field that is
// not listed here can differ between readers without failing a test.
bool same_manifest(const Manifest& a, const Manifest& b) {
  // The file counts are compared before the loop, which uses the indexes of `a` on `b` and would
  // otherwise run past a shorter list.
  if (a.version != b.version || a.base_url != b.base_url || a.mandatory_update != b.mandatory_update ||
      a.files.size() != b.files.size()) {
    return false;
  }
  for (size_t i = 0; i < a.files.size(); ++i) {
    const FileEntry& x = a.files[i];
    const FileEntry& y = b.files[i];
    // The chunk counts are part of this condition for the same reason: the inner loop indexes both
    // lists with one j.
    if (x.path != y.path || x.size != y.size || x.sha256 != y.sha256 || x.compressed != y.compressed ||
        x.compressed_size != y.compressed_size || x.url_override != y.url_override || x.blake3 != y.blake3 ||
        x.force != y.force || x.last_update_file != y.last_update_file || x.cas_chunks.size() != y.cas_chunks.size()) {
      return false;
    }
    for (size_t j = 0; j < x.cas_chunks.size(); ++j) {
      if (x.cas_chunks[j].hash != y.cas_chunks[j].hash || x.cas_chunks[j].url != y.cas_chunks[j].url ||
          x.cas_chunks[j].zsize != y.cas_chunks[j].zsize) {
        return false;
      }
    }
  }
  return true;
}

TEST(JsonRecordStream, ReadsManifestsAsTheTreeReaderDoes) {
  // Adjacent literals join into one text, so the second case is a single document. Its files come
  // in object form and in array form, with six values and with all ten, and the case after it has
  // an entry of only five.
  const std::string cases[] = {
      R"({"version":"1","base_url":"","files":[{"path":"a","size":1}]})",
      R"({"version":"1","base_url":"u","mandatory_update":true,"files":[)"
      R"({"path":"a\\b","size":2,"sha256":"s","compressed":true,"compressed_size":1,"url_override":null,)"
      R"("blake3":"b","cas_chunks":[["h","u"],{"hash":"i","url":"v","zsize":3}],"force":true,"lastUpdateFile":9},)"
      R"(["c",3,"",false,null,null],["d",4,"",false,null,"o","b3",[],false,null]]})",
      R"({"version":"1","base_url":"","files":[["c",3,"",false,null]]})",
      R"({"version":"1","base_url":"","files":[{"path":"a","size":1,"lastUpdateFile":1,"lastUpdateFile":2}]})",
      R"({"version":"1","base_url":"","files":[{"path":"a","size":1,"lastupdatefile":"skipped"}]})",
      R"({"version":"1","base_url":""})",
      R"(["1","",false,[]])",
      // Digests: 64 lowercase digits (held as bytes), upper case and other texts (held as written).
      R"({"version":"1","base_url":"","files":[{"path":"a","size":1,"blake3":")" + std::string(64, 'e') +
          R"(","sha256":")" + std::string(64, 'E') + R"("},{"path":"b","size":1,"blake3":"","sha256":")" +
          std::string(63, '0') + R"("},{"path":"c","size":1,"blake3":null,"sha256":")" + std::string(64, '1') +
          R"("}]})",
  };
  for (const auto& text : cases) {
    auto tree = record::read_json_tree<Manifest>(text);
    // read_manifest takes the place of the streaming reader in this list, so the public entry
    // point is held to the tree reader's results too.
    const std::pair<const char*, Result<Manifest>> readers[] = {
        {"read_manifest", read_manifest(text)},
        {"simdjson", record::read_json_fast<Manifest>(text, Manifest{})},
        {"file", read_from_file<Manifest>(text)}};
    for (const auto& [name, read] : readers) {
      ASSERT_EQ(read.ok(), tree.ok()) << name << ": " << text;
      if (tree) {
        EXPECT_TRUE(same_manifest(*read, *tree)) << name << ": " << text;
      } else {
        EXPECT_EQ(read.error(), tree.error()) << name << ": " << text;
      }
    }
  }
}

// The simdjson reader takes valid documents itself (and leaves every doubtful one to the streaming
// reader, whose results the tables above compare).
TEST(JsonRecordSimd, TakesValidDocumentsItself) {
  // `taken` false means that the simdjson reader declined the text, not that the text is invalid
  // JSON: -0 and 1.0 are valid numbers, yet a document with either as a size is left to the other
  // reader.
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {R"({"version":"1","base_url":"","files":[{"path":"a","size":1,"blake3":"b","x":{"y":[1.5,null]}}]})", true},
      {R"(["1","",false,[["c",3,"",false,null,null]]])", true},
      {R"({"version":"1","base_url":"","files":[],"x":[tru]})", false},
      {R"({"version":"1","base_url":"","files":[],"x":"\q"})", false},
      {R"({"version":"1","base_url":"","files":[]} x)", false},
      {R"({"version":"1","base_url":"","files":[{"path":"a","size":-0}]})", false},
      {R"({"version":"1","base_url":"","files":[{"path":"a","size":1.0}]})", false},
      {R"({"version":"1","files":[]})", false},
  };
  for (const auto& c : cases) {
    Manifest manifest;
    record::stream::detail::RootFrame<Manifest> root(manifest);
    // Calls the simdjson reader itself. read_json_fast would fall back to the streaming reader and
    // hide which of the two did the work.
    EXPECT_EQ(record::stream::run_json_simd(c.text, root), c.taken) << c.text;
  }
}

// A file is read a piece of 64 KiB at a time: every kind of token read across the end of a piece.
TEST(JsonRecordStream, ReadsAFileAcrossItsPieces) {
  // Packs in the tokens that a cut could split: escapes, a surrogate pair, raw UTF-8 of two and
  // four bytes, the largest uint64_t, the smallest int64_t, a number with an exponent, and the
  // three literal words.
  const std::string doc =
      R"({"label":"\u00e9\ud83d\ude00\n\"q\"\\x)"
      "\xC3\xA9\xF0\x9F\x98\x80"
      R"(","items":[{"name":"n","size":18446744073709551615,"flag":true,"note":null},)"
      R"(["m",12345,"t",false,7,[{"hash":"h","zsize":99}],{"k":{"hash":"v"}}]],)"
      R"("x":[-9223372036854775808,1.5e-3,true,false,null,{"a":[]}]})";
  // Read once without padding. The spaces put in front below are plain JSON whitespace and do not
  // change the value.
  const auto tree = record::read_json_tree<Box>(doc);
  ASSERT_TRUE(tree.ok()) << tree.error();
  testing::TempDir dir;
  // Has to equal the piece size of the file reader. With another size the cut would no longer fall
  // inside the document, and the loop would pass without testing the joins.
  constexpr size_t kPiece = 64 * 1024;
  // Shift 0 puts the whole document in the second piece, and shift doc.size() ends it exactly with
  // the first. At shift 5, 65531 spaces leave room for five bytes of it before the cut.
  for (size_t shift = 0; shift <= doc.size(); ++shift) {
    // The document's byte at `shift` is the first of the second piece.
    const std::string text = std::string(kPiece - shift, ' ') + doc;
    testing::write_file(dir / "record.json", text);
    // The file has new contents on each pass, so a new reader is opened after the write.
    auto file = FileReader::open(dir / "record.json", kSmallFileMaxBytes);
    ASSERT_TRUE(file.ok());
    // A new box each time, so that values left from the pass before cannot make a failed read look
    // right.
    Box box;
    record::stream::detail::RootFrame<Box> root(box);
    // Printing the shift on failure tells which byte of the document came first in the second
    // piece.
    ASSERT_TRUE(record::stream::run_json_stream_pieces(*file, root)) << shift;
    ASSERT_EQ(box, *tree) << shift;
  }
}

}  // namespace
}  // namespace launcher
