/*
 * Checks how config.toml text becomes a Config. The built-in default text is held to fixed values,
 * a complete sample is read field by field, and variants of that sample show which departures are
 * accepted and which make the reader refuse the whole text. The variants are made by swapping a
 * section or a line of the sample, so a case differs from valid input in one place.
 */
#include "user/config/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace launcher {
namespace {

// A valid config.toml built from its four sections; a case replaces one of them.
struct Sections {
  // The values here differ from the defaults checked below, so a field that the reader skipped
  // would show up in the comparison.
  std::string updater = "[updater]\nversion = \"2.0\"\n";
  std::string server =
      "[server]\nupdate_server_url = \"https://u.example/r\"\nmirrors = [\"https://m.example/r\"]\n"
      "manifest_public_key = \"ab\"\n";
  std::string game = "[game]\ngame_path = \"g\"\ncheck_on_start = false\nauto_start_game = true\ngame_exe = \"x.exe\"\n";
  std::string network =
      "[network]\nproxy = \"socks5://p:1\"\nconnect_timeout_sec = 3\nread_timeout_sec = 4\n"
      "max_parallel_downloads = 5\ndns_override = \" \"\n";

  // Sections are joined in file order, and each string ends with a newline so that the next header
  // starts its own line.
  std::string text() const { return updater + server + game + network; }
};

TEST(Config, DefaultTextReadsAsTheDocumentedDefaults) {
  auto parsed = parse_config(DEFAULT_CONFIG_TEXT);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const Config& c = *parsed;
  EXPECT_EQ(c.updater.version, "1.0.0");
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(c.server.update_server_url.rfind("https://", 0), 0u) << c.server.update_server_url;
  EXPECT_TRUE(c.server.mirrors.empty());
  EXPECT_EQ(c.server.manifest_public_key, "");
  EXPECT_EQ(c.game.game_path, ".");
  EXPECT_TRUE(c.game.check_on_start);
  EXPECT_FALSE(c.game.auto_start_game);
  EXPECT_EQ(c.game.game_exe, "system/qv.exe");
  EXPECT_EQ(c.network.proxy, "");
  EXPECT_EQ(c.network.connect_timeout_sec, 15u);
  EXPECT_EQ(c.network.read_timeout_sec, 60u);
  EXPECT_EQ(c.network.max_parallel_downloads, 4u);
  EXPECT_EQ(c.network.dns_override, "");

  // default_config must agree with the text in full, so a default changed in one place and not the
  // other fails here.
  EXPECT_EQ(default_config(), c);
}

TEST(Config, DefaultTextHoldsTheSectionsInOrder) {
  const std::string_view text = DEFAULT_CONFIG_TEXT;
  size_t last = 0;
  for (const char* header : {"[updater]", "[server]", "[game]", "[network]"}) {
    // A header that is not found gives npos, which would pass the order check below as a very
    // large position; hence the fatal check first.
    size_t at = text.find(header);
    ASSERT_NE(at, std::string_view::npos) << header;
    EXPECT_GE(at, last) << header;
    last = at;
  }
}

TEST(Config, ReadsEveryField) {
  auto parsed = parse_config(Sections{}.text());
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  Config expected;
  expected.updater.version = "2.0";
  // The braces fill the fields in declaration order, so reordering the struct's fields changes
  // what these lines mean.
  expected.server = {"https://u.example/r", {"https://m.example/r"}, "ab"};
  expected.game = {"g", false, true, "x.exe"};
  expected.network = {"socks5://p:1", 3, 4, 5, " "};
  EXPECT_EQ(*parsed, expected);
}

TEST(Config, AcceptedVariants) {
  const Sections b;
  struct Case {
    const char* what;
    std::string text;
    std::function<void(const Config&)> check;
  };
  // In TOML a key that follows a header belongs to that section. The cases that give a section as
  // an array therefore put it first; after [updater] the line would define updater.server instead.
  // An array fills the fields by position: extra elements are ignored, and the key at the end of
  // the server section may be left out, just as in the table form.
  const Case cases[] = {
      {"server without manifest_public_key",
       b.updater + "[server]\nupdate_server_url = \"u\"\nmirrors = []\n" + b.game + b.network,
       [](const Config& c) { EXPECT_EQ(c.server.manifest_public_key, ""); }},
      {"unknown section and unknown keys of any kind",
       "top = 1979-05-27T07:32:00Z\n[extra]\nt = { a = 1 }\n[updater]\nversion = \"2.0\"\nlist = [1, \"x\"]\n"
       "when = 1979-05-27\nsub = { x = [] }\n" + b.server + b.game + b.network + "[[more]]\nz = true\n",
       [](const Config& c) { EXPECT_EQ(c.updater.version, "2.0"); }},
      {"updater as an array of one string", "updater = [\"3.0\"]\n" + b.server + b.game + b.network,
       [](const Config& c) { EXPECT_EQ(c.updater.version, "3.0"); }},
      {"updater as an array of a string and a number", "updater = [\"3.0\", 7]\n" + b.server + b.game + b.network,
       [](const Config& c) { EXPECT_EQ(c.updater.version, "3.0"); }},
      {"server as an array of a string and an empty array", "server = [\"u\", []]\n" + b.updater + b.game + b.network,
       [](const Config& c) {
         EXPECT_EQ(c.server.update_server_url, "u");
         EXPECT_TRUE(c.server.mirrors.empty());
         EXPECT_EQ(c.server.manifest_public_key, "");
       }},
      {"zero parallel downloads",
       b.updater + b.server + b.game +
           "[network]\nproxy = \"\"\nconnect_timeout_sec = 0\nread_timeout_sec = 0\nmax_parallel_downloads = 0\n"
           "dns_override = \"\"\n",
       [](const Config& c) { EXPECT_EQ(c.network.max_parallel_downloads, 0u); }},
  };
  for (const auto& c : cases) {
    // Names the case in the messages of failures raised inside its check function, which has no
    // access to that name.
    SCOPED_TRACE(c.what);
    auto parsed = parse_config(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    c.check(*parsed);
  }
}

TEST(Config, RefusesTheWholeText) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // Stays unchanged through the whole table: replace edits a copy, so cases do not build on one
  // another.
  Sections base;
  auto replace = [&](std::string from, std::string to) {
    std::string t = base.text();
    // Only the first occurrence is replaced. If the pattern is not in the sample, the replace
    // below throws, so a changed sample cannot leave a case silently testing valid text.
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // The cases cover an absent section or field, a key in the wrong case, arrays too short for
  // their section, values of the wrong type and broken syntax. A field given as an array is
  // counted: a server with one element fails because the mirrors have no default, although the
  // public key after them does.
  const Case cases[] = {
      {base.updater + base.server + base.game, "missing field `network`"},
      {replace("dns_override = \" \"\n", ""), "key `network`: missing field `dns_override`"},
      {replace("version = \"2.0\"", "Version = \"2.0\""), "key `updater`: missing field `version`"},
      {"updater = []\n" + base.server + base.game + base.network,
       "invalid length 0, expected struct UpdaterConfig with 1 element"},
      {"server = [\"u\"]\n" + base.updater + base.game + base.network,
       "invalid length 1, expected struct ServerConfig with 3 elements"},
      {"game = [\".\", true]\n" + base.updater + base.server + base.network,
       "invalid length 2, expected struct GameConfig with 4 elements"},
      {"network = []\n" + base.updater + base.server + base.game,
       "invalid length 0, expected struct NetworkConfig with 5 elements"},
      {"updater = \"2.0\"\n" + base.server + base.game + base.network, "expected struct UpdaterConfig"},
      {replace("connect_timeout_sec = 3", "connect_timeout_sec = -1"), "key `network.connect_timeout_sec`"},
      {replace("connect_timeout_sec = 3", "connect_timeout_sec = 1.5"), "key `network.connect_timeout_sec`"},
      {replace("connect_timeout_sec = 3", "connect_timeout_sec = \"3\""), "key `network.connect_timeout_sec`"},
      {replace("check_on_start = false", "check_on_start = 0"), "expected a boolean"},
      {replace("mirrors = [\"https://m.example/r\"]", "mirrors = [1]"), "key `server.mirrors[0]`"},
      {replace("mirrors = [\"https://m.example/r\"]", "mirrors = \"https://m.example/r\""), "expected a sequence"},
      {replace("[game]", "[game"), "TOML parse error at line"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    // Errors about types and fields carry the same position prefix as syntax errors, so the prefix
    // is checked for every case and the specific part separately.
    EXPECT_EQ(parsed.error().rfind("TOML parse error at line ", 0), 0u) << parsed.error();
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.text << "\n  -> " << parsed.error();
  }
}

}  // namespace
}  // namespace launcher
