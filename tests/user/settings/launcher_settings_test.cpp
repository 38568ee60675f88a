/*
 * Pins down the normal form of the launcher settings, the exact TOML text they are saved as, and
 * what reading does with damaged files. Saving normalises first and then replaces the file whole.
 * Parsing is strict about the three required fields and hands values back as written, whereas
 * loading at start swallows read errors, falls back to a given start value and normalises. Most
 * tests point APPDATA at a temporary folder, so the file's place is decided by the environment map
 * alone.
 */
#include "user/settings/launcher_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "support/env_map.hpp"
#include "support/printers.hpp"
#include "support/process_runner.hpp"
#include "user/i18n/translation.hpp"

namespace launcher {
namespace {

using testing::env_from;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

// The settings keep three languages; the general language rule knows six. Both trim Unicode
// white space and lower-case ASCII letters only.
TEST(LauncherSettings, LanguageRulesAndWhereTheyDiffer) {
  struct Case {
    std::string in;
    const char* settings;  // normalize_settings / normalize_settings_language
    const char* general;   // normalize_language
  } cases[] = {
      {"ru", "ru", "ru"},
      {" Russian ", "ru", "ru"},
      {"\tRUSSIAN\n", "ru", "ru"},
      {"русский", "ru", "ru"},
      {"Русский", "en", "en"},  // a Cyrillic capital is not lowered
      {"uk", "uk", "uk"},
      {"Ukrainian", "uk", "uk"},
      {"українська", "uk", "uk"},
      {"УКРАЇНСЬКА", "en", "en"},
      {"ua", "en", "uk"},    // differs on purpose
      {"UA", "en", "uk"},    // differs on purpose
      {"es", "en", "es"},    // differs on purpose
      {"el", "en", "el"},    // differs on purpose
      {" PT ", "en", "pt"},  // differs on purpose
      {"en", "en", "en"},
      {"EN", "en", "en"},
      {"de", "en", "en"},
      {"", "en", "en"},
      {"   ", "en", "en"},
      {"\xC2\xA0ru\xC2\xA0", "ru", "ru"},          // NBSP trimmed
      {"\xE3\x80\x80uk\xE3\x80\x80", "uk", "uk"},  // U+3000 trimmed
      {"\xE2\x80\x8Bru", "en", "en"},              // U+200B is not white space
      {"r u", "en", "en"},
      {"ru\xFF", "en", "en"},
  };
  // Both settings entry points must agree on every input, so the expected value is shared. Only
  // the general rule may differ, as for "ua", which it maps to uk while the settings fall back to
  // en.
  for (const auto& c : cases) {
    LauncherSettings s;
    s.language = c.in;
    EXPECT_EQ(normalize_settings(s).language, c.settings) << c.in;
    EXPECT_EQ(normalize_settings_language(c.in), c.settings) << c.in;
    EXPECT_EQ(normalize_language(c.in), c.general) << c.in;
  }
}

TEST(LauncherSettings, NormalFormOfTheOtherFields) {
  struct Case {
    uint64_t in, out;
  } limits[] = {{0, 1}, {1, 1}, {7, 7}, {20, 20}, {21, 20}, {std::numeric_limits<uint64_t>::max(), 20}};
  // The count is clamped to 1 through 20: 0 rises to 1 and 21 drops to 20. The largest uint64_t
  // value checks that a huge number does not wrap on the way.
  for (const auto& c : limits) {
    LauncherSettings s;
    s.max_parallel_downloads = c.in;
    EXPECT_EQ(normalize_settings(s).max_parallel_downloads, c.out) << c.in;
  }

  // The URL starts with a no-break space and a plain space and ends with a space and a newline, so
  // the trim has to handle Unicode and ASCII white space mixed.
  LauncherSettings s{5, false, "ru", "\xC2\xA0 https://mirror.example/a/ \n"};
  LauncherSettings n = normalize_settings(s);
  EXPECT_EQ(n.preferred_update_server_url, "https://mirror.example/a/");  // trailing slash stays
  EXPECT_FALSE(n.cache_in_appdata);
  EXPECT_EQ(n.max_parallel_downloads, 5u);
  // Normalising twice must change nothing more. Loading relies on this, since it normalises text
  // that saving has already normalised.
  EXPECT_EQ(normalize_settings(n), n);
}

TEST(LauncherSettings, SavedFileIsExactlyFourLinesInFieldOrder) {
  TempDir dir;
  auto env = env_from({{"APPDATA", dir.path().string()}});
  const fs::path file = dir / "KorvexLauncher" / "launcher_settings.toml";
  ASSERT_FALSE(fs::exists(dir / "KorvexLauncher"));

  // The folder is created first; the value is written in normal form.
  ASSERT_TRUE(save_launcher_settings({0, true, " Russian ", ""}, env).ok());
  EXPECT_EQ(read_file(file),
            "max_parallel_downloads = 1\n"
            "cache_in_appdata = true\n"
            "language = \"ru\"\n"
            "preferred_update_server_url = \"\"\n");

  // This second save goes over an existing file. The language es is not one the settings keep, so
  // en is written, and the spaces around the URL are trimmed.
  ASSERT_TRUE(save_launcher_settings({12, false, "es", " https://m.example/ "}, env).ok());
  EXPECT_EQ(read_file(file),
            "max_parallel_downloads = 12\n"
            "cache_in_appdata = false\n"
            "language = \"en\"\n"
            "preferred_update_server_url = \"https://m.example/\"\n");
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "KorvexLauncher"), fs::directory_iterator()), 1);
}

TEST(LauncherSettings, PreferredUrlWithQuotesBackslashCyrillicAndControlRoundTrips) {
  TempDir dir;
  auto env = env_from({{"APPDATA", dir.path().string()}});
  const std::string url = "https://h.example/\"q\"\\share\\Зеркало\x01/end";
  ASSERT_TRUE(save_launcher_settings({3, true, "uk", url}, env).ok());
  const fs::path file = dir / "KorvexLauncher" / "launcher_settings.toml";
  EXPECT_EQ(read_file(file),
            "max_parallel_downloads = 3\n"
            "cache_in_appdata = true\n"
            "language = \"uk\"\n"
            "preferred_update_server_url = \"https://h.example/\\\"q\\\"\\\\share\\\\Зеркало\\u0001/end\"\n");
  auto back = read_launcher_settings_file(file);
  ASSERT_TRUE(back.ok()) << back.error();
  // The input was already in normal form, with 3 in range, a kept language and no outer white
  // space, so any difference here comes from escaping or parsing.
  EXPECT_EQ(*back, (LauncherSettings{3, true, "uk", url}));
}

TEST(LauncherSettings, TextThatIsNotUtf8IsWrittenReadably) {
  TempDir dir;
  auto env = env_from({{"APPDATA", dir.path().string()}});
  ASSERT_TRUE(save_launcher_settings({3, true, "ru", "https://h/\xFF"}, env).ok());
  // TOML must be valid UTF-8, so a raw 0xFF in the file would make it unreadable. The replacement
  // character costs that one byte of the URL and keeps the other fields.
  auto back = read_launcher_settings_file(dir / "KorvexLauncher" / "launcher_settings.toml");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->preferred_update_server_url, "https://h/\xEF\xBF\xBD");
  EXPECT_EQ(back->language, "ru");
}

TEST(LauncherSettings, NoRoamingFolderFailsAndCreatesNothing) {
  TempDir dir;
  const fs::path before = fs::current_path();
  // The process moves to an empty folder so that a file written to a relative path would show up
  // there. It moves back before the first ASSERT, which could otherwise return with the directory
  // still changed.
  fs::current_path(dir.path());
  Status saved = save_launcher_settings({4, true, "ru", ""}, env_from({}));
  fs::current_path(before);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Не удалось определить путь для настроек");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LauncherSettings, FolderThatCannotBeCreatedGivesTheSystemText) {
  TempDir dir;
  write_file(dir / "plain", "x");
  // APPDATA names a regular file here, so the launcher folder cannot be made beneath it. Only the
  // "(os error " part is compared, because the number and wording depend on the system.
  Status saved = save_launcher_settings({4, true, "ru", ""}, env_from({{"APPDATA", (dir / "plain").string()}}));
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find("(os error "), std::string::npos) << saved.error();
}

// The file is replaced by a rename, never truncated and rewritten: a reader that holds the old
// file keeps a complete old record, and the new one appears whole.
TEST(LauncherSettings, SaveReplacesTheFileWholeInsteadOfRewritingIt) {
  TempDir dir;
  auto env = env_from({{"APPDATA", dir.path().string()}});
  const fs::path file = dir / "KorvexLauncher" / "launcher_settings.toml";
  ASSERT_TRUE(save_launcher_settings({2, true, "ru", "https://old.example"}, env).ok());
  const std::string old_text = read_file(file);
  // The hard link gives the old file a second name. Rewriting in place would change the text seen
  // through "held", while a rename only points the settings name at a new file.
  fs::create_hard_link(file, dir / "held");

  ASSERT_TRUE(save_launcher_settings({9, false, "uk", "https://new.example"}, env).ok());
  EXPECT_EQ(read_file(dir / "held"), old_text);
  auto now = read_launcher_settings_file(file);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(*now, (LauncherSettings{9, false, "uk", "https://new.example"}));
}

TEST(LauncherSettings, ReadingRefusesIncompleteOrWrongKinds) {
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {"cache_in_appdata = true\nlanguage = \"ru\"\n", "missing field `max_parallel_downloads`"},
      {"max_parallel_downloads = 2\nlanguage = \"ru\"\n", "missing field `cache_in_appdata`"},
      {"max_parallel_downloads = 2\ncache_in_appdata = true\n", "missing field `language`"},
      {"max_parallel_downloads = \"2\"\ncache_in_appdata = true\nlanguage = \"ru\"\n", "invalid type"},
      {"max_parallel_downloads = -2\ncache_in_appdata = true\nlanguage = \"ru\"\n", "invalid value"},
      {"max_parallel_downloads = 2\ncache_in_appdata = 1\nlanguage = \"ru\"\n", "invalid type"},
      {"max_parallel_downloads = 2\ncache_in_appdata = true\nlanguage = \"ru\"\nlanguage = \"uk\"\n", ""},
      {"max_parallel_downloads = 2\ncache_in_appdata = true\nlanguage = ", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_launcher_settings(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // An empty error_part is found in any string, so the rows for the repeated key and the cut-off
    // value check only that parsing fails, not its wording.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }

  // Hand-written: any key order, further keys ignored, the server optional.
  auto r = parse_launcher_settings(
      "language = \"es\"\nextra = [1, 2]\ncache_in_appdata = false\n"
      "max_parallel_downloads = 50\n[section]\nx = 1\n");
  ASSERT_TRUE(r.ok()) << r.error();
  // Parsing does not normalise: 50 stays above the limit of 20 and es is not turned into en. The
  // absent server becomes an empty string.
  EXPECT_EQ(*r, (LauncherSettings{50, false, "es", ""}));
}

TEST(LauncherSettings, LoadAtStartFallsBackToTheStartValue) {
  // Three fields are out of normal form on purpose, so start and start_normal differ and the
  // checks can tell an untouched value from a normalised one. The normal form is 1, true, ru and
  // the URL without its spaces.
  const LauncherSettings start{0, true, "Russian", " https://s.example "};
  const LauncherSettings start_normal = normalize_settings(start);

  EXPECT_EQ(load_launcher_settings(start, env_from({})), start);  // no folder: unchanged

  TempDir dir;
  auto env = env_from({{"APPDATA", dir.path().string()}});
  EXPECT_EQ(load_launcher_settings(start, env), start_normal);  // no file

  const fs::path file = dir / "KorvexLauncher" / "launcher_settings.toml";
  // The texts fail at different stages: the first is no TOML, the second lacks required fields,
  // and the third is not UTF-8.
  for (std::string bad : {std::string("not toml = = ="), std::string("language = \"ru\"\n"),
                          std::string("max_parallel_downloads = 3\ncache_in_appdata = true\nlanguage = \"\xFF\"\n")}) {
    write_file(file, bad);
    EXPECT_EQ(load_launcher_settings(start, env), start_normal) << bad;
  }
  fs::remove(file);
  fs::create_directories(file);  // a folder in the file's place cannot be read
  EXPECT_EQ(load_launcher_settings(start, env), start_normal);
  fs::remove(file);

  write_file(file, "max_parallel_downloads = 30\ncache_in_appdata = false\nlanguage = \"UA\"\n");
  // A readable file wins completely. The missing server gives an empty string and not the start
  // value's URL, while 30 is clamped to 20 and UA becomes en.
  EXPECT_EQ(load_launcher_settings(start, env), (LauncherSettings{20, false, "en", ""}));
}

}  // namespace
}  // namespace launcher
