/*
 * Pins down how cached file states are written, read back, pruned, updated and consulted. An entry
 * maps a path to a size, a modification time, a digest and a last-seen time. The text form comes
 * back either through the parser, which reports an error, or through the loader, which answers a
 * failure with an empty cache. The tests share just a constant digest and an entry builder, so
 * they can run in any order.
 */
#include "user/patcher/file_state_cache.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/process_runner.hpp"

namespace launcher {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Has the length of a SHA-256 in hex. It is lower case, which matters where the tests compare it
// with upper-case digests.
const std::string kDigest(64, 'a');

// Leaving out blake3 gives an entry without the optional value, which differs from passing an
// empty string. The hit test uses both forms.
FileEntry entry_of(std::string path, uint64_t size, std::string sha256, std::optional<std::string> blake3 = {}) {
  FileEntry e;
  e.path = std::move(path);
  e.size = size;
  e.sha256 = std::move(sha256);
  e.blake3 = std::move(blake3);
  return e;
}

TEST(FileStateCache, EmptyCacheText) { EXPECT_EQ(file_state_cache_text(FileStateCache{}), "{\n  \"entries\": {}\n}"); }

TEST(FileStateCache, TextLayoutAndRoundTripWithNonAsciiPath) {
  FileStateCache cache;
  // The backslash and the quotes must be escaped in the text, while the Cyrillic letters are
  // written as they are.
  const std::string path = "Данные\\мир \"1\".pak";
  // The size is the largest 64-bit unsigned value, so going through a signed integer or a double
  // on the way out or back would change it.
  cache.entries[path] = CachedFileState{18446744073709551615ULL, 1'700'000'123, kDigest, 1'700'000'456};
  const std::string text = file_state_cache_text(cache);
  EXPECT_EQ(text,
            "{\n"
            "  \"entries\": {\n"
            "    \"Данные\\\\мир \\\"1\\\".pak\": {\n"
            "      \"size\": 18446744073709551615,\n"
            "      \"modified_unix_sec\": 1700000123,\n"
            "      \"sha256\": \"" +
                kDigest +
                "\",\n"
                "      \"last_seen_unix_sec\": 1700000456\n"
                "    }\n"
                "  }\n"
                "}");

  TempDir dir;
  // Neither of the two folders exists yet, so saving has to create the missing parents before it
  // writes.
  const auto file = dir / "deep" / "er" / "file_state_cache.json";
  ASSERT_TRUE(save_file_state_cache(file, cache).ok());
  EXPECT_EQ(read_file(file), text);
  FileStateCache back = load_file_state_cache(file);
  EXPECT_EQ(back.entries, cache.entries);
}

TEST(FileStateCache, ManyEntriesAndControlCharactersRoundTrip) {
  FileStateCache cache;
  for (int i = 0; i < 50; ++i) {
    // Eight of the fifty paths (i = 0, 7, up to 49) end in a tab and a 0x01 byte. JSON forbids
    // these raw inside a string, so the writer must escape them and the parser must restore them.
    cache.entries["dir/file" + std::to_string(i) + (i % 7 == 0 ? "\t\x01" : "")] =
        CachedFileState{static_cast<uint64_t>(i), static_cast<uint64_t>(i * 3), kDigest, static_cast<uint64_t>(i * 5)};
  }
  auto back = parse_file_state_cache(file_state_cache_text(cache));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->entries, cache.entries);
}

// A cache file far larger than one piece of the file reader: every digest, however written, is saved
// byte for byte as it was, reads back the same, and a fault near the end gives the reader's error
// text for the whole document.
TEST(FileStateCache, LargeFileRoundTripsAsWritten) {
  // Upper-case, short and empty digests are kept too: the cache neither checks the length nor
  // changes the case when it stores one.
  const std::string digests[] = {kDigest, std::string(64, 'F'), "short", ""};
  FileStateCache cache;
  for (int i = 0; i < 3000; ++i) {
    cache.entries["folder/file" + std::to_string(i) + ".pak"] =
        CachedFileState{static_cast<uint64_t>(i), 1'700'000'000U + i, digests[i % 4], 1'700'000'100U + i};
  }
  const std::string text = file_state_cache_text(cache);
  // Guards the test itself: below 256 KiB the text might no longer span several pieces of the
  // reader.
  ASSERT_GT(text.size(), 4U * 64 * 1024);
  EXPECT_NE(text.find("\"sha256\": \"" + std::string(64, 'F') + "\""), std::string::npos);

  TempDir dir;
  const auto file = dir / "file_state_cache.json";
  ASSERT_TRUE(save_file_state_cache(file, cache).ok());
  EXPECT_EQ(read_file(file), text);
  auto back = read_file_state_cache_file(file);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->entries, cache.entries);

  std::string broken = text;
  // Forty bytes before the end lies inside the name of the last entry's final member. The inserted
  // quote closes that name early, so the reader has taken in nearly the whole text before it meets
  // the fault.
  broken.insert(broken.size() - 40, "\"x\": 1,,");
  write_file(file, broken);
  auto refused = read_file_state_cache_file(file);
  ASSERT_FALSE(refused.ok());
  // Reading in pieces must not show in the message: it has to equal what the parser says about the
  // same text held in memory.
  EXPECT_EQ(refused.error(), parse_file_state_cache(broken).error());
}

TEST(FileStateCache, AcceptedForms) {
  struct Case {
    std::string text;
    size_t entries;
  };
  // The map may stand under "entries" or be the single element of an array, and unknown members
  // are skipped at both levels. An entry may be an object with its members in any order or an
  // array of size, modification time, digest and last-seen time. An empty object or array means no
  // entries.
  const Case cases[] = {
      {"{}", 0},
      {"[]", 0},
      {" \n{\"entries\":{}}\t\n", 0},
      {R"({"other":[1,2],"entries":{"a":{"size":1,"modified_unix_sec":2,"sha256":"d","last_seen_unix_sec":3,"x":null}}})",
       1},
      {R"([{"a":[1,2,"d",3],"b":{"last_seen_unix_sec":3,"sha256":"d","modified_unix_sec":2,"size":1}}])", 2},
  };
  for (const auto& c : cases) {
    auto r = parse_file_state_cache(c.text);
    ASSERT_TRUE(r.ok()) << c.text << " -> " << r.error();
    EXPECT_EQ(r->entries.size(), c.entries) << c.text;
    if (c.entries > 0) {
      // Both spellings of "a" must decode to the same state: [1,2,"d",3] gives size 1,
      // modification time 2, digest "d" and last-seen time 3.
      EXPECT_EQ(r->entries.at("a"), (CachedFileState{1, 2, "d", 3})) << c.text;
    }
  }
}

TEST(FileStateCache, BadFilesLoadAsEmpty) {
  // Valid by itself, so the cases built from it are refused for what surrounds it and not for the
  // entry.
  const std::string state = R"({"size":1,"modified_unix_sec":2,"sha256":"d","last_seen_unix_sec":3})";
  // One bad entry spoils the whole text; nothing is salvaged from the rest. Numbers must be plain
  // unsigned integers that fit 64 bits: 18446744073709551616 is one too many, and 1.0 is refused
  // though its value is whole.
  const std::string cases[] = {
      "",
      "not json",
      "\xEF\xBB\xBF{}",                  // byte-order mark
      "{} x",                            // something after the value
      "{\"entries\":{}}{}",              // two values
      R"({"entries":{},"entries":{}})",  // "entries" twice
      R"({"entries":[]})",               // entries not an object
      R"({"entries":null})",
      R"([{}, {}])",                                                         // more than one element
      R"({"entries":{"a":{"size":1,"modified_unix_sec":2,"sha256":"d"}}})",  // a member missing
      R"({"entries":{"a":{"size":1,"size":1,"modified_unix_sec":2,"sha256":"d","last_seen_unix_sec":3}}})",
      R"({"entries":{"a":{"size":-1,"modified_unix_sec":2,"sha256":"d","last_seen_unix_sec":3}}})",
      R"({"entries":{"a":{"size":1.0,"modified_unix_sec":2,"sha256":"d","last_seen_unix_sec":3}}})",
      R"({"entries":{"a":{"size":"1","modified_unix_sec":2,"sha256":"d","last_seen_unix_sec":3}}})",
      R"({"entries":{"a":{"size":1,"modified_unix_sec":2,"sha256":5,"last_seen_unix_sec":3}}})",
      R"({"entries":{"a":{"size":1,"modified_unix_sec":18446744073709551616,"sha256":"d","last_seen_unix_sec":3}}})",
      R"({"entries":{"a":[1,2,"d"]}})",      // short array form
      R"({"entries":{"a":[1,2,"d",3,4]}})",  // long array form
      R"({"entries":{"a":null}})",
      "{\"entries\":{\"a\":" + state + "}",      // cut short
      "{\"entries\":{\"\xFF\":" + state + "}}",  // not UTF-8
      "[" + state + "]",                         // an entry where the map belongs
  };
  TempDir dir;
  const auto file = dir / "file_state_cache.json";
  // The same text goes through both routes: the parser must report the failure, and the loader
  // must turn it into an empty cache.
  for (const auto& text : cases) {
    EXPECT_FALSE(parse_file_state_cache(text).ok()) << text;
    write_file(file, text);
    EXPECT_TRUE(load_file_state_cache(file).entries.empty()) << text;
  }
  EXPECT_TRUE(load_file_state_cache(dir / "missing.json").entries.empty());
  EXPECT_TRUE(load_file_state_cache(dir.path()).entries.empty());  // a folder at the path
}

TEST(FileStateCache, PruneKeepsEntriesWrittenUpToSixtyDaysAgo) {
  const int64_t now = 1'700'000'000;
  FileStateCache cache;
  // Sixty days are 60 * 86,400 = 5,184,000 seconds, so the cut-off here is 1,694,816,000. An entry
  // exactly on it stays, and one second less is removed. Times ahead of the clock stay as well.
  cache.entries["exactly"] = {1, 1, kDigest, static_cast<uint64_t>(now - 5'184'000)};
  cache.entries["older"] = {1, 1, kDigest, static_cast<uint64_t>(now - 5'184'001)};
  cache.entries["recent"] = {1, 1, kDigest, static_cast<uint64_t>(now)};
  cache.entries["future"] = {1, 1, kDigest, static_cast<uint64_t>(now + 99)};
  cache.entries["zero"] = {1, 1, kDigest, 0};
  // The result is the number of entries removed, here "older" and "zero".
  EXPECT_EQ(prune_file_state_cache(cache, now), 2u);
  EXPECT_EQ(cache.entries.size(), 3u);
  EXPECT_TRUE(cache.entries.contains("exactly"));
  EXPECT_TRUE(cache.entries.contains("recent"));
  EXPECT_TRUE(cache.entries.contains("future"));

  // Within the first 60 days after 1970 the cut-off is 0: nothing is below it.
  FileStateCache early;
  early.entries["zero"] = {1, 1, kDigest, 0};
  // The plain difference would be -1, which as an unsigned number would lie above any real time
  // and remove the entry. The cut-off therefore has to stop at 0.
  EXPECT_EQ(prune_file_state_cache(early, 5'184'000 - 1), 0u);
  EXPECT_EQ(prune_file_state_cache(early, 5'184'000), 0u);
  EXPECT_EQ(early.entries.size(), 1u);
  // One second later the cut-off is 1, and an entry stamped 0 falls below it for the first time.
  EXPECT_EQ(prune_file_state_cache(early, 5'184'001), 1u);
  EXPECT_TRUE(early.entries.empty());

  // A clock before 1970 removes nothing.
  FileStateCache before;
  before.entries["zero"] = {1, 1, kDigest, 0};
  EXPECT_EQ(prune_file_state_cache(before, -1), 0u);
  EXPECT_EQ(before.entries.size(), 1u);
}

TEST(FileStateCache, RecordReplacesAndStampsTheClock) {
  FileStateCache cache;
  const FileEntry entry = entry_of("a/b.bin", 10, kDigest);
  // Path and size come from the entry, but the digest is the one passed in: "d1" is stored, not
  // the entry's own kDigest. The result tells whether the cache changed.
  EXPECT_TRUE(record_file_state(cache, entry, 111, "d1", 1000));
  EXPECT_EQ(cache.entries.at("a/b.bin"), (CachedFileState{10, 111, "d1", 1000}));
  EXPECT_FALSE(record_file_state(cache, entry, 111, "d1", 1000));  // nothing new
  EXPECT_TRUE(record_file_state(cache, entry, 111, "d1", 1001));   // a later time is a change
  // A negative clock is stored as 0, since the field is unsigned and -5 would wrap to a huge time
  // that pruning would never reach.
  EXPECT_TRUE(record_file_state(cache, entry, 222, "d2", -5));     // clock before 1970
  EXPECT_EQ(cache.entries.at("a/b.bin"), (CachedFileState{10, 222, "d2", 0}));
  EXPECT_EQ(cache.entries.size(), 1u);
  // Removal returns whether the path was there, so an unknown path gives false and leaves the
  // cache alone.
  EXPECT_TRUE(remove_file_state(cache, "a/b.bin"));
  EXPECT_FALSE(remove_file_state(cache, "never there"));
  EXPECT_TRUE(cache.entries.empty());
}

TEST(FileStateCache, HitNeedsSameSizeTimeAndExpectedDigest) {
  const std::string blake(64, 'b');
  FileStateCache cache;
  // The last-seen time plays no part in a hit: the lookup is given no clock, and this old stamp of
  // 7 still matches.
  cache.entries["f"] = {10, 500, blake, 7};
  cache.entries["g"] = {10, 500, kDigest, 7};
  struct Case {
    FileEntry entry;
    uint64_t mtime;
    bool hit;
  };
  // A non-empty BLAKE3 takes precedence over SHA-256. In the "other digest" case the SHA-256
  // equals the stored digest, yet the lookup misses because the BLAKE3 differs.
  const Case cases[] = {
      {entry_of("f", 10, kDigest, blake), 500, true},        // BLAKE3 is the expected digest
      {entry_of("f", 11, kDigest, blake), 500, false},       // other size
      {entry_of("f", 10, kDigest, blake), 501, false},       // other time
      {entry_of("f", 10, blake, kDigest), 500, false},       // other digest
      {entry_of("f", 10, blake), 500, true},                 // SHA-256 expected when no BLAKE3
      {entry_of("f", 10, blake, std::string()), 500, true},  // an empty BLAKE3 is no BLAKE3
      {entry_of("f", 10, std::string(64, 'B')), 500, true},  // digests ignore letter case
      {entry_of("f", 10, ""), 500, false},                   // no digest matches nothing
      {entry_of("F", 10, blake), 500, false},                // the key is the path as written
      {entry_of("./f", 10, blake), 500, false},
      {entry_of("g", 10, kDigest), 500, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_state_cache_hit(cache, c.entry, c.mtime), c.hit) << c.entry.path << " " << c.entry.size;
  }
  EXPECT_EQ(cache.entries.at("f"), (CachedFileState{10, 500, blake, 7}));  // a hit changes nothing
}

}  // namespace
}  // namespace launcher
