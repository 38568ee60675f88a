/*
 * Checks how the record of already seen feed items is cleaned, written to disk and read back.
 * Payloads go through save_feed_seen into a file below a temporary APPDATA folder, and the tests
 * compare that file's text or what load_feed_seen makes of it. Saving reports failure through a
 * Status, while loading has no error result and gives two empty maps instead.
 */
#include "user/settings/feed_seen.hpp"

#include <gtest/gtest.h>

#include "support/env_map.hpp"
#include "support/process_runner.hpp"

namespace launcher {
namespace {

using nlohmann::json;
using testing::env_from;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

TEST(FeedSeen, SeenMapKeepsOnlySetValuesAsOne) {
  struct Case {
    const char* what;
    json in;
    json out;
  } cases[] = {
      {"set values", json::parse(R"({"a": true, "b": 1, "c": -3, "d": "x", "e": 18446744073709551615})"),
       json::parse(R"({"a": 1, "b": 1, "c": 1, "d": 1, "e": 1})")},
      {"unset values", json::parse(R"({"a": false, "b": 0, "c": 1.0, "d": "", "e": null, "f": [1], "g": {"x": 1},
                                       "h": 1e2, "i": -0})"),
       json::object()},
      {"not an object", json::parse("[1, 2]"), json::object()},
      {"a string", json("news"), json::object()},
      {"null", json(nullptr), json::object()},
  };
  // A key survives for true, a nonzero integer or a non-empty string. Floats are dropped even when
  // whole, so 1.0 and 1e2 vanish though 1 stays, and -0 parses as the integer 0.
  for (const auto& c : cases) EXPECT_EQ(normalize_seen_map(c.in), c.out) << c.what;
}

TEST(FeedSeen, SavedFileHasTheExactPrettyLayout) {
  TempDir dir;
  auto env = env_from({{"APPDATA", dir.path().string()}});
  const fs::path file = dir / "KorvexLauncher" / "feed_seen.json";

  auto payload = json::parse(R"({"news": {"item-9": true, "item-10": 1, "Zeta": "y", "off": 0},
                                 "changelog": {"v1": -1}, "other": 5})");
  ASSERT_TRUE(save_feed_seen(payload, env).ok());
  // Keys come out in byte order: Zeta first because capitals sort before small letters, item-10
  // before item-9 because 1 is below 9. The zero-valued "off" and the extra key "other" are gone,
  // and no newline ends the file.
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"changelog\": {\n"
            "    \"v1\": 1\n"
            "  },\n"
            "  \"news\": {\n"
            "    \"Zeta\": 1,\n"
            "    \"item-10\": 1,\n"
            "    \"item-9\": 1\n"
            "  }\n"
            "}");

  // Missing parts, or a payload that is no object at all, give empty maps; both keys stay.
  for (const json& p : {json::parse(R"({"news": {"a": 1}})"), json::parse("[]"), json(nullptr)}) {
    ASSERT_TRUE(save_feed_seen(p, env).ok());
    const std::string news = p.is_object() ? "{\n    \"a\": 1\n  }" : "{}";
    EXPECT_EQ(read_file(file), "{\n  \"changelog\": {},\n  \"news\": " + news + "\n}") << p.dump();
  }
  // Four saves have run by now, and a helper file left by one of them would raise this count.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(FeedSeen, FingerprintThatIsNotUtf8IsWrittenNotThrown) {
  TempDir dir;
  auto env = env_from({{"APPDATA", dir.path().string()}});
  json payload = json::object();
  payload["news"][std::string("bad\xFF")] = true;
  // With its default settings nlohmann's dump throws on bytes that are not UTF-8. Here the byte
  // 0xFF must be stored as U+FFFD, which is EF BF BD.
  Status saved = save_feed_seen(payload, env);
  ASSERT_TRUE(saved.ok()) << saved.error();
  FeedSeen back = load_feed_seen(env);
  EXPECT_EQ(back.news, json::parse("{\"bad\xEF\xBF\xBD\": 1}"));
}

TEST(FeedSeen, NoRoamingFolderFailsAndReadsEmpty) {
  TempDir dir;
  const fs::path before = fs::current_path();
  // An empty working directory would expose a save that fell back to a relative path. The old one
  // is restored before the assertions, since a failed ASSERT leaves the test at once.
  fs::current_path(dir.path());
  Status saved = save_feed_seen(json::parse(R"({"news": {"a": 1}})"), env_from({{"LOCALAPPDATA", "/l"}}));
  FeedSeen read = load_feed_seen(env_from({{"LOCALAPPDATA", "/l"}}));
  fs::current_path(before);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Не удалось определить путь для feed_seen.json");
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(read.to_json(), json::parse(R"({"changelog": {}, "news": {}})"));
}

TEST(FeedSeen, ReadingIsTolerantAndNormalises) {
  TempDir dir;
  auto env = env_from({{"APPDATA", dir.path().string()}});
  const fs::path file = dir / "KorvexLauncher" / "feed_seen.json";
  const json empty = json::parse(R"({"changelog": {}, "news": {}})");

  EXPECT_EQ(load_feed_seen(env).to_json(), empty);  // no file
  struct Case {
    std::string text;
    json seen;
  } cases[] = {
      {"{not json", empty},
      {"\xEF\xBB\xBF{\"news\": {\"a\": 1}}", empty},  // a byte-order mark is not JSON
      {"{\"news\": {\"a\": 1}} x", empty},
      {"[1, 2]", empty},
      {"{\"news\": {\"b\": \"yes\", \"a\": 2, \"c\": 0.0}, \"changelog\": 7}",
       json::parse(R"({"changelog": {}, "news": {"a": 1, "b": 1}})")},
      {"{\"changelog\": {\"x\": true}}", json::parse(R"({"changelog": {"x": 1}, "news": {}})")},
      {"{\"news\": {\"a\": \"\xFF\"}}", empty},  // not UTF-8: the file cannot be read as text
  };
  // A wrong part loses only itself: changelog 7 gives an empty map while the news beside it is
  // still read.
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(load_feed_seen(env).to_json(), c.seen) << c.text;
  }
}

}  // namespace
}  // namespace launcher
