/*
 * Checks how a language name and a key become the text a user sees: the name is normalized to a
 * table code, the key is looked up with English and then the key itself as fallbacks, and
 * placeholders are filled in one pass. The tr cases read the shared table, so rewording one of the
 * quoted strings there breaks them, while the translate cases parse small tables of their own to
 * reach malformed shapes. The marker cases cover text that carries a key behind a prefix, and the
 * last test calls tr from several threads at once.
 */
#include "user/i18n/translation.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace launcher {
namespace {

// White space around the value is cut and ASCII capitals are lowered before it is compared with
// the known codes and names, so " RU " becomes "ru". Nothing inside the value is repaired: "r u",
// "pt-BR" and "ru-RU" match no entry and end at "en".
TEST(NormalizeLanguage, MapsValuesToTableCodes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "en"},
      {" \t\n", "en"},
      {"en", "en"},
      {"EN", "en"},
      {"English", "en"},
      {"de", "en"},
      {"ru-RU", "en"},
      {"ru", "ru"},
      {" RU ", "ru"},
      {"\xC2\xA0ru\xE3\x80\x80", "ru"},  // NBSP and ideographic space are white space too
      {"Russian", "ru"},
      {"rUsSiAn", "ru"},
      {"русский", "ru"},
      {"Русский", "en"},  // Cyrillic capitals are not lowered
      {"РУССКИЙ", "en"},
      {"uk", "uk"},
      {"UK", "uk"},
      {"ua", "uk"},
      {"UA", "uk"},
      {"Ukrainian", "uk"},
      {"українська", "uk"},
      {"Українська", "en"},
      {"el", "el"},
      {"EL", "el"},
      {"greek", "en"},
      {"es", "es"},
      {"Es", "es"},
      {"pt", "pt"},
      {"pt-BR", "en"},
      {"r u", "en"},
  };
  // The quotes make a blank or padded input visible in the failure message.
  for (const auto& c : cases) EXPECT_EQ(normalize_language(c.in), c.out) << '"' << c.in << '"';
}

// The language is normalized first, so "ua" reads the Ukrainian texts. A key is then sought in
// that language and in English, but in no third one: "downloadTypeLabel" has a Russian text, yet
// "en" gets the key back.
TEST(Tr, FallsBackToEnglishThenToTheKey) {
  struct Case {
    const char* language;
    const char* key;
    std::string expected;
  } cases[] = {
      {"en", "launcherPlay", "Play"},
      {"ru", "launcherPlay", "Играть"},
      {" RU ", "launcherPlay", "Играть"},
      {"RUSSIAN", "launcherPlay", "Играть"},
      {"Русский", "launcherPlay", "Play"},
      {"de", "launcherPlay", "Play"},
      {"", "launcherPlay", "Play"},
      {"EN", "launcherPlay", "Play"},
      {"ua", "launcherPatchComplete", "Клієнт успішно оновлено"},
      {"ru", "launcherCancelUpdate", "Cancel"},  // only el, en and pt hold it
      {"uk", "launcherCancelUpdate", "Cancel"},
      {"pt", "launcherCancelUpdate", "Cancelar"},
      {"es", "launcherMirrorAutoPick", "Auto (fastest server)"},  // en, ru and uk only
      {"uk", "launcherMirrorAutoPick", "Авто (найшвидший сервер)"},
      {"ru", "downloadTypeLabel", "Способ загрузки:"},  // a key that only Russian holds
      {"en", "downloadTypeLabel", "downloadTypeLabel"},
      {"ru", "noSuchKey", "noSuchKey"},
      {"ru", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tr(c.language, c.key), c.expected) << c.language << " / " << c.key;
}

// Parameters are applied after a text has been chosen, so the English sentence expected for "uk"
// is filled like any other.
TEST(Tr, FillsParametersOfTheChosenText) {
  EXPECT_EQ(tr("uk", "autosaveError", {{"error", "disk full"}}), "Error auto-saving settings: disk full");
  EXPECT_EQ(tr("ru", "autosaveError", {{"error", "disk full"}}), "Ошибка авто-сохранения настроек: disk full");
  EXPECT_EQ(tr("en", "launcherDownloadingLog", {{"server", "Main"}, {"path", "data\\a.pak"}}),
            "Downloading from Main: data\\a.pak");
  EXPECT_EQ(tr("ru", "launcherFilesCountLabel", {{"done", "3"}, {"total", "40"}}), "Файлов: 3 / 40");
  // A placeholder with no parameter stays as written.
  EXPECT_EQ(tr("en", "launcherFilesCountLabel", {{"done", "3"}}), "Files: 3 / {total}");
  EXPECT_EQ(tr("en", "statusError"), "Error: {error}");
  // A value that holds its own placeholder is not expanded again.
  EXPECT_EQ(tr("en", "statusError", {{"error", "{error}"}}), "Error: {error}");
  // A value that holds the placeholder of a later parameter keeps it literally.
  EXPECT_EQ(tr("en", "launcherDownloadingLog", {{"server", "{path}"}, {"path", "x.pak"}}),
            "Downloading from {path}: x.pak");
  // The vector form serves callers that build the parameters at run time.
  std::vector<TrParam> params = {{"version", "1.2.3"}};
  EXPECT_EQ(tr("en", "launcherSelfUpdateChangelog", params), "A new version 1.2.3 is available.");
}

// Inserted values are not scanned, so one value cannot feed another: "{a} {b}" with a = "{b}" and
// b = "B" gives "{b} B", where replacing one parameter after the other would give "B B". Names
// must match in case, and the first of two equal names wins.
TEST(FillPlaceholders, SinglePassLeftToRight) {
  struct Case {
    std::string text;
    std::vector<TrParam> params;
    std::string expected;
  } cases[] = {
      {"{a} and {a}", {{"a", "x"}}, "x and x"},
      {"{a}{b}", {{"a", "1"}, {"b", "2"}}, "12"},
      {"{a}", {{"a", "{a}{a}"}}, "{a}{a}"},
      {"{a} {b}", {{"a", "{b}"}, {"b", "B"}}, "{b} B"},
      {"{b} {a}", {{"a", "{b}"}, {"b", "B"}}, "B {b}"},
      // An inserted value never joins the following text into a new placeholder.
      {"{a}b}", {{"a", "{"}, {"b", "B"}}, "{b}"},
      {"{a}", {{"a", "first"}, {"a", "second"}}, "first"},
      {"{a", {{"a", "x"}}, "{a"},
      {"a}", {{"a", "x"}}, "a}"},
      {"{A}", {{"a", "x"}}, "{A}"},
      {"{{a}}", {{"a", "x"}}, "{x}"},
      {"{}", {{"", "empty"}}, "empty"},
      {"no placeholders", {{"a", "x"}}, "no placeholders"},
      {"{a}", {}, "{a}"},
      {"", {{"a", "x"}}, ""},
      {"{путь}: {a}", {{"путь", "C:\\игра"}, {"a", "ok"}}, "C:\\игра: ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_placeholders(c.text, c.params), c.expected) << c.text;
}

TEST(Translate, LookupRulesOnSmallTables) {
  auto table = parse_language_table(R"({
    "en": {"k": "English", "num": "E", "only": "en only"},
    "ru": {"k": "Русский", "num": 5},
    "el": "not an object",
    "es": {"k": null}
  })");
  // Parsing accepts the odd entries above because they are valid JSON; their shape matters only
  // when a lookup meets them.
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_EQ(translate(*table, "ru", "k", {}), "Русский");
  EXPECT_EQ(translate(*table, "ru", "only", {}), "en only");
  // A value that is not a string gives the key, without falling back to English.
  EXPECT_EQ(translate(*table, "ru", "num", {}), "num");
  // A null counts as a value that is present, so the search stops at it although English has a
  // text for "k".
  EXPECT_EQ(translate(*table, "es", "k", {}), "k");
  // A language entry that is not an object is passed over for English.
  EXPECT_EQ(translate(*table, "el", "k", {}), "English");
  EXPECT_EQ(translate(*table, "pt", "k", {}), "English");
  EXPECT_EQ(translate(*table, "ru", "missing", {}), "missing");

  // With English itself unusable, a language still serves its own texts, and one without an entry
  // goes straight to the key.
  auto no_english = parse_language_table(R"({"en": [], "ru": {"k": "К"}})");
  ASSERT_TRUE(no_english.ok());
  EXPECT_EQ(translate(*no_english, "ru", "k", {}), "К");
  EXPECT_EQ(translate(*no_english, "uk", "k", {}), "k");
}

// Two failures are kept apart: text that is not JSON comes back from parse_language_table as an
// error value, while valid JSON with a wrong root parses and throws once translate is called.
TEST(Translate, BrokenTablesAreFatal) {
  for (const char* text : {"[]", "\"text\"", "null", "3"}) {
    auto table = parse_language_table(text);
    ASSERT_TRUE(table.ok()) << text;
    try {
      (void)translate(*table, "en", "k", {});
      ADD_FAILURE() << "no fatal error for root " << text;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "lang.json root must be object");
    }
  }
  // Empty text, an unclosed object, text after the object, a byte order mark and single quotes
  // must all be refused. Only the start of the message is compared, so the detail behind it may
  // vary.
  for (const char* text : {"", "{", "{\"en\": {}} x", "\xEF\xBB\xBF{}", "{'en': {}}"}) {
    auto table = parse_language_table(text);
    ASSERT_FALSE(table.ok()) << text;
    EXPECT_TRUE(table.error().starts_with("frontend/shared/lang.json must be valid JSON: ")) << table.error();
  }
}

// The marker counts only at the very start and with its colon. What follows goes through the usual
// lookup, so an unknown key comes back without the prefix.
TEST(MarkerText, TranslatesMarkedKeysOnly) {
  // The nine bytes include the colon, which is why "__qvi18n" alone passes through unchanged.
  EXPECT_EQ(I18N_MARKER.size(), 9u);
  EXPECT_EQ(i18n_marker("launcherUpdateRunning"), "__qvi18n:launcherUpdateRunning");
  struct Case {
    const char* language;
    const char* text;
    std::string expected;
  } cases[] = {
      {"uk", "__qvi18n:launcherClientUpToDate", "Клієнт уже актуальний"},
      {"ru", "__qvi18n:launcherUpdateRunning", "Обновление уже выполняется"},
      {"en", "__qvi18n:launcherMandatoryUpdate", "This update is mandatory."},
      {"ru", "__qvi18n:noSuchKey", "noSuchKey"},
      {"ru", "__qvi18n:", ""},
      {"ru", "__qvi18nlauncherUpdateRunning", "__qvi18nlauncherUpdateRunning"},
      {"ru", "__qvi18n", "__qvi18n"},
      {"ru", " __qvi18n:launcherUpdateRunning", " __qvi18n:launcherUpdateRunning"},
      {"ru", "Проверка файлов", "Проверка файлов"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate_marker_text(c.language, c.text), c.expected) << c.text;
}

TEST(Tr, ConcurrentCallersShareOneTable) {
  std::vector<std::thread> threads;
  // Both vectors have their full size before a thread starts. Each thread writes only its own
  // slot, so no lock is needed and no growth can move the slots.
  std::vector<const LanguageTable*> seen(8, nullptr);
  std::vector<std::string> texts(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      texts[i] = tr(i % 2 ? "ru" : "en", "statusError", {{"error", "x"}});
      seen[i] = &load_language_table();
    });
  }
  // Joining makes the writes of all threads visible to the checks below; destroying a thread that
  // is still joinable would end the process.
  for (auto& t : threads) t.join();
  std::set<const LanguageTable*> tables(seen.begin(), seen.end());
  EXPECT_EQ(tables.size(), 1u);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], i % 2 ? "Ошибка: x" : "Error: x");
}

}  // namespace
}  // namespace launcher
