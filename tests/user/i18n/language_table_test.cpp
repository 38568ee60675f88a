/*
 * Checks the built-in language table, which is embedded as JSON, for completeness and consistency
 * between languages. The fixture parses it once into a map from language code to texts, and the
 * tests only read that shared map. Some tests pin exact keys, counts and wording; others apply a
 * rule to every text, such as matching placeholders or unchanged link markup. The last test
 * compares the map with the catalogue that load_language_table gives, which ties the strict
 * reading to the one the program uses.
 */
#include "user/i18n/language_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "shared/embedded_files.hpp"
#include "shared/json_document.hpp"
#include "user/i18n/translation.hpp"

namespace launcher {
namespace {

using Pack = std::map<std::string, std::string>;

// Serves both as the list of codes to loop over and as the expected holders of a key that no
// language lacks. A new language has to be added here and in the count table.
const std::set<std::string> kAll = {"el", "en", "es", "pt", "ru", "uk"};

// The built-in table read strictly, member by member, so that a repeated key or a text that is
// not a string is caught rather than silently merged.
class BuiltInTable : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The checks for repeats come before each
  // insertion, because after it the map could no longer show that a key had occurred twice.
  static void SetUpTestSuite() {
    auto tree = record::parse_json_document(embedded::language_table_json);
    ASSERT_TRUE(tree.ok()) << tree.error();
    ASSERT_EQ(tree->kind, record::Value::Kind::Object);
    packs_ = new std::map<std::string, Pack>();
    for (const auto& [code, pack] : tree->members) {
      ASSERT_FALSE(packs_->contains(code)) << "language repeated: " << code;
      ASSERT_EQ(pack.kind, record::Value::Kind::Object) << code;
      // Creates the pack even if the language has no keys, so an empty language still shows up in
      // the size checks. The reference stays valid while later languages are added, as std::map
      // does not move its elements.
      Pack& texts = (*packs_)[code];
      for (const auto& [key, text] : pack.members) {
        ASSERT_FALSE(texts.contains(key)) << code << " repeats " << key;
        ASSERT_EQ(text.kind, record::Value::Kind::String) << code << "." << key;
        texts[key] = text.text;
      }
    }
  }
  static void TearDownTestSuite() {
    delete packs_;
    // Cleared so that the static pointer does not keep the address of the deleted map.
    packs_ = nullptr;
  }

  // Throws std::out_of_range for an unknown code, so a misspelt language fails the test and does
  // not quietly give an empty pack.
  static const Pack& pack(const std::string& code) { return packs_->at(code); }
  // Gives the codes of the languages that have the key, or an empty set if none has. Tests compare
  // the whole set, so a language that gains a key is noticed just like one that loses it.
  static std::set<std::string> holders(const std::string& key) {
    std::set<std::string> codes;
    for (const auto& [code, texts] : *packs_) {
      if (texts.contains(key)) codes.insert(code);
    }
    return codes;
  }

  // Owned by the suite: allocated in SetUpTestSuite, freed in TearDownTestSuite and null outside
  // that span.
  static std::map<std::string, Pack>* packs_;
};
std::map<std::string, Pack>* BuiltInTable::packs_ = nullptr;

// Every "{...}" of a text (no brace inside), sorted.
std::vector<std::string> placeholders(const std::string& text) {
  // Repeats are kept and the order is made uniform, so two texts compare equal when they use the
  // same placeholders equally often, wherever the translation puts them. "{server}: {path}" gives
  // "{path}", "{server}".
  std::vector<std::string> found;
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    // Stops at the next brace of either sort. In "{a{b}" the first opening brace meets another one
    // and is passed over; the search then resumes at the second and finds "{b}". An opening brace
    // that is never closed gives nothing.
    const std::size_t close = text.find_first_of("{}", open + 1);
    if (close != std::string::npos && text[close] == '}') found.push_back(text.substr(open, close - open + 1));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Pins the size of each pack and the number of different keys in all of them together. Adding or
// removing a key means changing the counts of the languages concerned, and the total of 239 as
// well if the key is new or gone everywhere.
TEST_F(BuiltInTable, HoldsSixLanguagesWithTheirKeyCounts) {
  ASSERT_EQ(packs_->size(), 6u);
  const std::map<std::string, std::size_t> counts = {{"el", 208}, {"en", 229}, {"es", 207},
                                                     {"pt", 208}, {"ru", 237}, {"uk", 200}};
  // A set, because most keys occur in several languages and must be counted once.
  std::set<std::string> distinct;
  for (const auto& [code, count] : counts) {
    ASSERT_TRUE(packs_->contains(code)) << code;
    EXPECT_EQ(pack(code).size(), count) << code;
    for (const auto& [key, text] : pack(code)) {
      distinct.insert(key);
      // The page counts an empty text as missing; none of ours is empty.
      EXPECT_FALSE(text.empty()) << code << "." << key;
    }
  }
  EXPECT_EQ(distinct.size(), 239u);
}

// Lists the keys that some language lacks, each with the exact set of languages that have it.
// Filling a gap in a translation therefore also means changing or removing the key's row here, and
// the counts in the test above.
TEST_F(BuiltInTable, KeysStandInTheLanguagesThatDecideTheFallbacks) {
  const std::set<std::string> mirror = {"en", "ru", "uk"};
  const std::set<std::string> en_ru = {"en", "ru"};
  const std::set<std::string> ru = {"ru"};
  const std::set<std::string> no_ru = {"el", "en", "es", "pt", "uk"};
  const std::set<std::string> no_uk = {"el", "en", "es", "pt", "ru"};
  // The rows agree with the pinned counts. English lacks only the ten Russian-only keys, so 239 -
  // 10 = 229, and Russian lacks only launcherCancelUpdate and pathToGame, so 239 - 2 = 237.
  const std::map<std::string, std::set<std::string>> partial = {
      {"autosaveError", no_uk},
      {"launcherCancelUpdate", {"el", "en", "pt"}},
      {"launcherMirrorAutoPick", mirror},
      {"launcherMirrorErrorIntro", mirror},
      {"launcherMirrorErrorTitle", mirror},
      {"launcherMirrorPickServer", mirror},
      {"launcherMirrorServerButton", mirror},
      {"launcherProblemsTooltip", mirror},
      {"launcherProblemsLink", mirror},
      {"downloadTypeFailover", ru},
      {"downloadTypeFailoverDesc", ru},
      {"downloadTypeHealthBased", ru},
      {"downloadTypeHealthBasedDesc", ru},
      {"downloadTypeHint", ru},
      {"downloadTypeLabel", ru},
      {"downloadTypeRandom", ru},
      {"downloadTypeRandomDesc", ru},
      {"downloadTypeRoundRobin", ru},
      {"downloadTypeRoundRobinDesc", ru},
      {"col_archiveSize", en_ru},
      {"col_force", en_ru},
      {"col_hash", en_ru},
      {"col_lastUpdateFile", en_ru},
      {"col_relativePath", en_ru},
      {"col_size", en_ru},
      {"disabled", en_ru},
      {"enabled", en_ru},
      {"forceTooltip", en_ru},
      {"manageAccounts", en_ru},
      {"pageInfo", en_ru},
      {"removeSelected", en_ru},
      {"rows", en_ru},
      {"searchPageInfo", en_ru},
      {"pathToGame", no_ru},
      {"archiveStartError", no_uk},
      {"archiveStopError", no_uk},
      {"attemptStopArchiving", no_uk},
      {"browseError", no_uk},
      {"connecting", no_uk},
      {"connectionError", no_uk},
      {"csvLoadError", no_uk},
      {"csvSaveError", no_uk},
      {"ftpBrowserConfigMissing", no_uk},
      {"processing", no_uk},
      {"selectedDirectory", no_uk},
      {"settingsLoadError", no_uk},
      {"stopCommandSent", no_uk},
  };
  for (const auto& [key, codes] : partial) EXPECT_EQ(holders(key), codes) << key;
  // Every other key stands in all six languages.
  std::size_t full = 0;
  // Walking English is enough to reach the complete keys, since a key held by all six languages is
  // in English too.
  for (const auto& [key, text] : pack("en")) {
    // These keys were compared with their own sets above and would fail the comparison with kAll.
    if (partial.contains(key)) continue;
    EXPECT_EQ(holders(key), kAll) << key;
    ++full;
  }
  // Ties both groups to the total: 192 complete keys and 47 partial ones make 239. The
  // Russian-only keys never come up in the English loop and are counted through the partial map.
  EXPECT_EQ(full + partial.size(), 239u);
}

// Pins the exact wording, punctuation and placeholders of these keys in two languages, so
// rewording one of them in the table requires the same edit here.
TEST_F(BuiltInTable, NativeKeysHaveTheirEnglishAndRussianTexts) {
  struct Row {
    const char* key;
    const char* en;
    const char* ru;
  } rows[] = {
      {"autosaveError", "Error auto-saving settings: {error}", "Ошибка авто-сохранения настроек: {error}"},
      {"launcherClientUpToDate", "Client is already up to date", "Клиент уже актуален"},
      {"launcherDecompressingStatus", "Unpacking from {server}: {path}...", "Распаковка с {server}: {path}..."},
      {"launcherDownloadingLog", "Downloading from {server}: {path}", "Скачивание с {server}: {path}"},
      {"launcherFileCheckingStatus", "Checking from {server}: {path}...", "Проверка с {server}: {path}..."},
      {"launcherFilesCountLabel", "Files: {done} / {total}", "Файлов: {done} / {total}"},
      {"launcherHeroServersUnavailable", "Server status is unavailable. Will retry later.",
       "Данные о серверах недоступны. Повторим запрос позже."},
      {"launcherLater", "Later", "Позже"},
      {"launcherMandatoryUpdate", "This update is mandatory.", "Это обязательное обновление"},
      {"launcherMirrorAutoPick", "Auto (fastest server)", "Авто (самый быстрый сервер)"},
      {"launcherMirrorErrorIntro",
       "The launcher could not load the manifest or files from the current server. Try switching to another VPS "
       "and run the check again.",
       "Не удалось получить манифест или файлы с текущего сервера. Попробуйте переключить VPS для обновления и "
       "снова нажмите «Обновить игру»."},
      {"launcherMirrorErrorTitle", "Update data not found", "Данные не найдены"},
      {"launcherOk", "OK", "OK"},
      {"launcherOpenCacheFolderFailed", "{error}", "{error}"},
      {"launcherOpenCacheFolderNoPath", "Could not determine the user data folder.",
       "Не удалось определить папку данных пользователя."},
      {"launcherOpenCacheFolderTitle", "Cache folder", "Папка кэша"},
      {"launcherOpenLinkFailedHint", "Check the URL in the launcher profile.", "Проверьте URL в профиле лаунчера."},
      {"launcherOpenLinkFailedTitle", "Could not open link", "Не удалось открыть ссылку"},
      {"launcherPatchComplete", "Client updated successfully", "Клиент успешно обновлён"},
      {"launcherPlaySkipRecheckLog", "Starting without a new file check (already verified this session).",
       "Запуск без повторной проверки файлов (уже проверено в этой сессии)."},
      {"launcherSelfUpdateChangelog", "A new version {version} is available.", "Доступна новая версия {version}."},
      {"launcherSelfUpdateHint", "Apply the self-update now?", "Применить самообновление сейчас?"},
      {"launcherSelfUpdateTitle", "Launcher update", "Обновление апдейтера"},
      {"launcherSettingsParallelErrorBody", "Enter the number of parallel downloads from 1 to 20.",
       "Введите число одновременных загрузок от 1 до 20."},
      {"launcherSettingsParallelErrorHint", "Settings were not saved.", "Настройки не были сохранены."},
      {"launcherSettingsSaveFailedHint", "Check write permissions in the user settings folder (~/.config).",
       "Проверьте права записи в папке настроек пользователя (~/.config)."},
      {"launcherSettingsSavedLog", "Settings saved", "Настройки сохранены"},
      {"launcherSettingsUpdatedStatus", "Launcher settings updated", "Настройки лаунчера обновлены"},
      {"launcherUpdateRunning", "Update is already running", "Обновление уже выполняется"},
      {"launcherUpdateSourceLocalLabel", "Local", "локально"},
      {"launcherUpdateSourceReady", "Update source ready", "Источник обновлений готов"},
      {"launcherUpdateSourceUnknown", "—", "—"},
      {"launcherUpdaterFailedHint", "Self-update could not complete.", "Самообновление не удалось завершить."},
      {"launcherUpdaterFailedTitle", "Update error", "Ошибка обновления"},
      {"settingsTitle", "Launcher Settings", "Настройки лаунчера"},
      {"statusCancelled", "Operation cancelled by user.", "Операция отменена пользователем."},
      {"statusError", "Error: {error}", "Ошибка: {error}"},
      {"unknownError", "Unknown error", "Неизвестная ошибка"},
      {"updateLauncherButton", "Update launcher", "Обновить лаунчер"},
  };
  // Guards the list itself: a row added or dropped by accident fails here, though all remaining
  // rows would still match.
  EXPECT_EQ(std::size(rows), 39u);
  for (const auto& row : rows) {
    // A missing key makes at() throw, which fails the test at that row, whereas a differing text
    // is reported and the loop goes on.
    EXPECT_EQ(pack("en").at(row.key), row.en) << row.key;
    EXPECT_EQ(pack("ru").at(row.key), row.ru) << row.key;
  }
}

// Requires only that the keys exist in English, apart from two texts that are compared in full.
// Other languages may lack some of them: launcherCancelUpdate, for one, is not in Russian, Spanish
// or Ukrainian.
TEST_F(BuiltInTable, PageKeysAreInEnglish) {
  const char* keys[] = {
      "cancel", "changelogLoadErrorText", "changelogLoadErrorTitle", "changelogLoading", "changelogNotFoundText",
      "changelogNotFoundTitle", "descSaveToAppData", "detailsTitle", "donations", "forum", "fullFileCheck",
      "langInterface", "launcherCancelUpdate", "launcherHeroBonusPrefix", "launcherHeroCountdownExpired",
      "launcherHeroServersUnavailable", "launcherMirrorAutoPick", "launcherMirrorPickServer",
      "launcherMirrorServerButton", "launcherOk", "launcherPlay", "launcherProblemsTooltip", "launcherProgressFile",
      "launcherUpdates", "loadingFiles", "loadingTime", "maxDownloads", "moreDetails", "myAccount", "news",
      "newsHide", "newsLoadErrorText", "newsLoadErrorTitle", "newsLoading", "newsNotFoundText", "newsNotFoundTitle",
      "operationLog", "operationLogCollapse", "operationLogExpand", "overallProgress", "pressStartUpdate",
      "registration", "save", "saveToAppData", "settings", "settingsTitle", "speed", "startUpdateGame", "support",
      "updateLabel",
  };
  EXPECT_EQ(std::size(keys), 50u);
  for (const char* key : keys) EXPECT_TRUE(pack("en").contains(key)) << key;
  EXPECT_EQ(pack("en").at("launcherPlay"), "Play");
  EXPECT_EQ(pack("en").at("pressStartUpdate"), "Press 'Update game' to check files");
}

// Two rules work together here. Equality with English catches a placeholder that a translation
// lost, added or misspelt, and the list of known names catches a misspelling that English and its
// translations share.
TEST_F(BuiltInTable, TranslationsKeepThePlaceholdersOfEnglish) {
  // A placeholder with a new name has to be added here before any text may use it.
  const std::set<std::string> known = {"{error}", "{server}", "{path}", "{done}", "{total}", "{version}"};
  for (const auto& [code, texts] : *packs_) {
    for (const auto& [key, text] : texts) {
      const auto found = placeholders(text);
      for (const auto& p : found) EXPECT_TRUE(known.contains(p)) << code << "." << key << " has " << p;
      const auto english = pack("en").find(key);
      if (english == pack("en").end()) {
        // With no English text to compare against, as for the Russian-only downloadType keys, the
        // text may hold no placeholder at all.
        EXPECT_TRUE(found.empty()) << code << "." << key;
        continue;
      }
      // Both lists are sorted, so a translation may reorder its placeholders but must use each as
      // often as English does.
      EXPECT_EQ(found, placeholders(english->second)) << code << "." << key << ": " << text;
    }
  }
}

TEST_F(BuiltInTable, CacheLinkStaysInEveryLanguage) {
  // The opening tag has to be the same byte for byte in every language, id and class included;
  // only the words around and inside it are translated.
  const std::string link = R"(<span id="open-appdata-archive-link" class="clickable-link">)";
  EXPECT_EQ(pack("en").at("saveToAppData"), "Cache downloads in the " + link + "user data folder</span>");
  for (const auto& code : kAll) {
    const std::string& text = pack(code).at("saveToAppData");
    const auto at = text.find(link);
    // Ends the test when the tag is missing, because the checks below calculate with its position.
    ASSERT_NE(at, std::string::npos) << code << ": " << text;
    // Searching from one byte past the first hit finds a second copy of the tag, so the link can
    // occur only once.
    EXPECT_EQ(text.find(link, at + 1), std::string::npos) << code;
    // The link holds words to click on, and the text ends with it.
    EXPECT_GT(text.size(), at + link.size() + std::string("</span>").size()) << code;
    EXPECT_TRUE(text.ends_with("</span>")) << code;
    // The link is the text's only markup.
    EXPECT_EQ(std::count(text.begin(), text.end(), '<'), 2) << code;
  }
}

TEST_F(BuiltInTable, NoTextNamesAWindowsFacility) {
  // The launcher runs on Linux: the player has no AppData, Explorer or Windows shell to look in. The
  // cache link's id is markup, not text.
  for (const auto& [code, texts] : *packs_) {
    // Only the texts are searched. Key names such as saveToAppData may contain these words.
    for (const auto& [key, text] : texts) {
      std::string shown = text;
      // 25 is the length of the id in bytes and has to change with it. The erasure works on a
      // copy, so a failure still prints the full text.
      if (auto at = shown.find("open-appdata-archive-link"); at != std::string::npos) shown.erase(at, 25);
      // The search compares bytes, so it is case-sensitive and also finds a word inside a longer
      // one: "Проводник" matches "Проводника" too.
      for (const char* word : {"AppData", "Windows", "Explorer", "Проводник", ".exe"}) {
        EXPECT_EQ(shown.find(word), std::string::npos) << code << "." << key << ": " << text;
      }
    }
  }
}

TEST_F(BuiltInTable, TranslationsAreNotEnglishCopies) {
  // Texts that legitimately read the same as English: brand names, "OK", the bare error, the dash,
  // and words spelt alike in Spanish or Portuguese.
  const std::map<std::string, std::set<std::string>> same_as_english = {
      {"launcherDiscord", kAll},
      {"launcherTelegram", kAll},
      {"launcherOpenCacheFolderFailed", kAll},
      {"launcherUpdateSourceUnknown", kAll},
      {"launcherOk", {"el", "pt", "ru", "uk"}},
      {"launcherUpdateSourceLocalLabel", {"es", "pt"}},
      {"statusError", {"es"}},
      {"errorLabel", {"es"}},
      {"fileStatusError", {"es"}},
      {"no", {"es"}},
  };
  for (const auto& [code, texts] : *packs_) {
    // English would match itself in every key.
    if (code == "en") continue;
    for (const auto& [key, text] : texts) {
      const auto english = pack("en").find(key);
      // Keys without an English text have nothing to be a copy of. Only an exact match counts, so
      // a text differing by a single byte is taken as translated.
      if (english == pack("en").end() || english->second != text) continue;
      const auto allowed = same_as_english.find(key);
      EXPECT_TRUE(allowed != same_as_english.end() && allowed->second.contains(code))
          << code << "." << key << " is the English text: " << text;
    }
  }
}

// Compares the strict reading with the catalogue in both directions: every text read by the
// fixture must be there unchanged, and equal sizes leave no room for extra languages or keys.
TEST_F(BuiltInTable, ParsedTableIsTheCatalogue) {
  const nlohmann::json& catalog = load_language_table().catalog();
  ASSERT_TRUE(catalog.is_object());
  EXPECT_EQ(catalog.size(), 6u);
  for (const auto& code : kAll) {
    // Stops the test before at() would throw on a missing language.
    ASSERT_TRUE(catalog.contains(code));
    EXPECT_EQ(catalog.at(code).size(), pack(code).size()) << code;
    for (const auto& [key, text] : pack(code)) EXPECT_EQ(catalog.at(code).at(key), text) << code << "." << key;
  }
  // Compact output lists languages in ascending byte order, as the page's boot record needs.
  EXPECT_TRUE(catalog.dump().starts_with(R"({"el":{)"));
}

}  // namespace
}  // namespace launcher
