/*
 * Posts raw JSON messages to a PageCommands object, as the page does, and checks every effect
 * through recorders. The fixture stands in for the surroundings: patches land in a recording page,
 * loop events in a recording loop, worker commands and UI events in real channels, and settings in
 * files below a temporary folder. A test posts a message, then drains the recorders; most of them
 * empty themselves when read, so each look shows only what happened since the last. Failures reach
 * the player as modal events, not as patches.
 */
#include "user/window/page_commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/env_map.hpp"
#include "support/log_capture.hpp"
#include "support/process_runner.hpp"
#include "support/recording_script.hpp"
#include "support/ui_event_access.hpp"
#include "support/worker_command_text.hpp"
#include "user/i18n/translation.hpp"
#include "user/runtime/logging.hpp"
#include "user/settings/feed_seen.hpp"
#include "user/window/link_open.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::env_from;
using testing::event_as;
using testing::RecordingScript;
using testing::TempDir;

class RecordingPage : public PageView {
 public:
  void evaluate(const std::string& script) override { scripts.push_back(script); }
  std::vector<std::string> scripts;
};

class RecordingLoop : public LoopProxy {
 public:
  void send(LoopEvent event) override { events.push_back(event); }
  std::vector<LoopEvent> events;
};

// Puts a folder in front of PATH while it lives.
class PathPrefix {
 public:
  explicit PathPrefix(const fs::path& folder) {
    const char* old = ::getenv("PATH");
    // An unset PATH is taken as an empty string, because building a std::string from a null
    // pointer is undefined.
    old_ = old != nullptr ? old : "";
    ::setenv("PATH", (folder.string() + ":" + old_).c_str(), 1);
  }
  // The environment belongs to the whole process, so without this the later tests would still find
  // the fake opener.
  ~PathPrefix() { ::setenv("PATH", old_.c_str(), 1); }
  // A copy would put the old PATH back when it dies, while the first object still needs the folder
  // in front.
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::string old_;
};

using testing::describe;

// The text of an English key; a key that the table lacks fails the test.
std::string en(std::string_view key, std::initializer_list<TrParam> params = {}) {
  // tr answers with the key itself when it has no text, and the check below relies on that.
  std::string text = tr("en", key, params);
  EXPECT_NE(text, key) << "no English text for " << key;
  return text;
}

// The json parameter turns a braced list into one object first; written straight into a vector,
// the same braces could be read as several elements.
std::vector<nlohmann::json> patch_list(nlohmann::json patch) { return {std::move(patch)}; }

// One call of the start_self_update hook with its arguments, kept so that a test can check them
// and use the sender later.
struct StartedUpdate {
  UpdaterVersionInfo offer;
  UiEventSender events;
  std::string language;
};

// The fields are the parallel download count, the cache switch, the language and the chosen update
// server.
const LauncherSettings kStart{4, true, "en", "https://pick.example"};
const UpdaterVersionInfo kOffer{"2.0.0", "updater/launcher", "ab12", "fixes", "https://upd.example"};

class PageCommandsTest : public ::testing::Test {
 protected:
  PageCommandsTest() : roaming_(dir_ / "roaming"), local_(dir_ / "local") {
    build(env_from({{"APPDATA", roaming_.string()}, {"LOCALAPPDATA", local_.string()}}));
  }

  // Makes new channels, settings and a new dispatcher, so a test can call it again for another
  // environment, other settings or another opener. The page, the loop, the other GuiState fields
  // and the counters are not reset: what was recorded before stays recorded.
  void build(platform::EnvLookup env, LauncherSettings initial = kStart,
             fs::path opener = platform::kDefaultOpener) {
    // io_ is never run in these tests; the commands are taken straight from the channel with
    // try_receive.
    auto [command_tx, command_rx] = make_worker_command_channel(io_.get_executor());
    auto [event_tx, event_rx] = make_ui_event_channel();
    command_rx_ = std::make_unique<WorkerCommandReceiver>(std::move(command_rx));
    event_rx_ = std::make_unique<UiEventReceiver>(std::move(event_rx));
    gui_.webview = &page_;
    gui_.ui_language = initial.language;
    // Copies env, which has to happen before it is moved into the targets further down.
    settings_ = std::make_shared<SharedSettings>(initial, env);
    PageCommandTargets targets;
    targets.gui = &gui_;
    targets.loop = &loop_;
    targets.commands = command_tx;
    targets.events = event_tx;
    targets.settings = settings_;
    targets.start_self_update = [this](UpdaterVersionInfo offer, UiEventSender events, std::string language) {
      // Recorded before the throw, so a start that fails still counts as one attempt.
      started_.push_back({std::move(offer), std::move(events), std::move(language)});
      if (start_throws_) throw std::runtime_error("no thread for the apply");
    };
    targets.wake_hero_panel = [this] { ++panel_wakes_; };
    targets.fetch_feed = [this](std::string_view feed) { feed_requests_.emplace_back(feed); };
    targets.env = std::move(env);
    targets.opener = std::move(opener);
    dispatcher_ = std::make_unique<PageCommands>(std::move(targets));
  }

  void post(std::string_view text) { dispatcher_->handle_ipc_message(text); }

  // The patches evaluated since the last call, as JSON.
  std::vector<nlohmann::json> patches() {
    std::vector<nlohmann::json> out;
    const std::string head = "window.LauncherUI.applyPatch(";
    const std::string tail = ");";
    for (const std::string& script : page_.scripts) {
      // Each script must be exactly one plain applyPatch call; what lies between head and tail is
      // then parsed as JSON.
      EXPECT_EQ(script.rfind(head, 0), 0U) << script;
      EXPECT_EQ(script.substr(script.size() - tail.size()), tail) << script;
      out.push_back(
          nlohmann::json::parse(script.substr(head.size(), script.size() - head.size() - tail.size())));
    }
    page_.scripts.clear();
    return out;
  }

  std::vector<std::string> commands() {
    std::vector<std::string> out;
    while (auto c = command_rx_->try_receive()) out.push_back(describe(*c));
    return out;
  }

  std::vector<UiEvent> events() { return event_rx_->drain(); }

  // The one event sent since the last call, a modal.
  UiEvent::ShowModal one_modal() {
    auto sent = events();
    EXPECT_EQ(sent.size(), 1U);
    // Without this, front() would be called on an empty vector when the event is missing.
    if (sent.empty()) return {};
    return event_as<UiEvent::ShowModal>(sent.front());
  }

  std::optional<LauncherSettings> saved_settings() const {
    // Reads the file rather than settings_, so tests can tell what was saved from what the running
    // launcher holds. A file that does not exist gives nullopt, which is how a test shows that
    // nothing was written.
    const fs::path file = roaming_ / "KorvexLauncher" / "launcher_settings.toml";
    if (!fs::exists(file)) return std::nullopt;
    auto read = read_launcher_settings_file(file);
    EXPECT_TRUE(read.ok());
    return read ? std::optional(*read) : std::nullopt;
  }

  // Nothing at all happened since the last look.
  void expect_nothing() {
    EXPECT_TRUE(patches().empty());
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(events().empty());
    // Unlike the three checks above, this one does not empty its recorder, so a test that posted a
    // window command must clear loop_.events first.
    EXPECT_TRUE(loop_.events.empty());
  }

  // Stays the first member because roaming_ and local_ are built from it in the constructor's
  // initialiser list.
  TempDir dir_;
  fs::path roaming_;
  fs::path local_;
  asio::io_context io_;
  RecordingPage page_;
  RecordingLoop loop_;
  GuiState gui_;
  SharedSettingsPtr settings_;
  std::unique_ptr<WorkerCommandReceiver> command_rx_;
  std::unique_ptr<UiEventReceiver> event_rx_;
  std::vector<StartedUpdate> started_;
  int panel_wakes_ = 0;
  std::vector<std::string> feed_requests_;
  bool start_throws_ = false;
  // Declared last and so destroyed first: it holds plain pointers to gui_ and loop_, which must
  // outlive it.
  std::unique_ptr<PageCommands> dispatcher_;
};

TEST_F(PageCommandsTest, WindowCommandsWakeTheLoop) {
  post(R"({"cmd":"minimize"})");
  post(R"({"cmd":"start_drag"})");
  EXPECT_EQ(loop_.events, (std::vector<LoopEvent>{LoopEvent::Minimize, LoopEvent::DragWindow}));
  EXPECT_TRUE(commands().empty());
  loop_.events.clear();

  // The controller hears of the exit before the loop ends.
  post(R"({"cmd":"exit"})");
  EXPECT_EQ(commands(), std::vector<std::string>{"Exit"});
  EXPECT_EQ(loop_.events, std::vector<LoopEvent>{LoopEvent::Quit});
}

TEST_F(PageCommandsTest, ControllerCommandsWithTheirDefaults) {
  struct Case {
    const char* message;
    const char* command;
  } cases[] = {
      {R"({"cmd":"start_game"})", "StartGame"},
      {R"({"cmd":"start_check"})", "StartCheck(true)"},
      {R"({"cmd":"start_check","full_scan":false})", "StartCheck(false)"},
      {R"({"cmd":"start_check","full_scan":"false"})", "StartCheck(true)"},
      {R"({"cmd":"start_check","full_scan":true})", "StartCheck(true)"},
      {R"({"cmd":"cancel_update"})", "Cancel"},
      {R"({"cmd":"set_update_server"})", "SetUpdateServer(,false)"},
      {R"({"cmd":"set_update_server","url":"https://m2.example","rerun_check":true})",
       "SetUpdateServer(https://m2.example,true)"},
      {R"({"cmd":"set_update_server","url":7,"rerun_check":"true"})", "SetUpdateServer(,false)"},
  };
  // An absent field and one of the wrong type give the same default: the string "false" still
  // means a full scan, the string "true" does not ask for a new check, and the number 7 as url
  // gives an empty one.
  for (const auto& c : cases) {
    post(c.message);
    EXPECT_EQ(commands(), std::vector<std::string>{c.command}) << c.message;
    EXPECT_TRUE(loop_.events.empty()) << c.message;
    EXPECT_TRUE(patches().empty()) << c.message;
  }
}

TEST_F(PageCommandsTest, AGoneControllerIsNoError) {
  // With the receiver gone, sending the command cannot succeed. The window must still close, so
  // the quit may not depend on that send.
  command_rx_.reset();
  post(R"({"cmd":"exit"})");
  EXPECT_EQ(loop_.events, std::vector<LoopEvent>{LoopEvent::Quit});
  post(R"({"cmd":"start_game"})");
}

TEST_F(PageCommandsTest, MalformedMessagesAndUnknownCommandsDoNothing) {
  // The padding alone has the size of the limit, so the whole text is over it. It is otherwise a
  // valid exit command, and only its size makes it do nothing.
  const std::string big_exit = R"({"cmd":"exit","pad":")" + std::string(kMaxIpcMessageBytes, ' ') + R"("})";
  const std::string texts[] = {
      "",
      "exit",
      "{",
      R"(["exit"])",
      R"("exit")",
      "42",
      "{}",
      R"({"cmd":null})",
      R"({"cmd":3})",
      R"({"cmd":"EXIT"})",
      R"({"cmd":" exit"})",
      R"({"cmd":"reboot"})",
      R"({"cmd":"apply_launcher_update"})",
      big_exit,
      // Commands whose required field is missing or of the wrong type.
      R"({"cmd":"open_url"})",
      R"({"cmd":"open_url","url":["https://a.example"]})",
      R"({"cmd":"set_language"})",
      R"({"cmd":"set_language","code":1})",
  };
  for (const std::string& text : texts) {
    post(text);
    expect_nothing();
  }
  EXPECT_FALSE(saved_settings());
  EXPECT_EQ(panel_wakes_, 0);
}

TEST_F(PageCommandsTest, SetLanguageSavesSwitchesAndWakesThePanelOnAChange) {
  post(R"({"cmd":"set_language","code":"UA"})");
  // "UA" is turned into the code "uk" before it is used, so page, state and file agree on one
  // spelling.
  EXPECT_EQ(patches(), patch_list({{"setLang", "uk"}, {"syncHeaderLang", "uk"}}));
  EXPECT_EQ(gui_.ui_language, "uk");
  EXPECT_EQ(settings_->snapshot(), (LauncherSettings{4, true, "uk", "https://pick.example"}));
  EXPECT_EQ(saved_settings(), (LauncherSettings{4, true, "uk", "https://pick.example"}));
  // A real change of language has the panel fetched again in that language; the counter shows it
  // happened once.
  EXPECT_EQ(panel_wakes_, 1);

  // The same language again: saved again and patched again, but the panel is not fetched anew.
  fs::remove(roaming_ / "KorvexLauncher" / "launcher_settings.toml");
  post(R"({"cmd":"set_language","code":"uk"})");
  EXPECT_EQ(patches(), patch_list({{"setLang", "uk"}, {"syncHeaderLang", "uk"}}));
  EXPECT_EQ(saved_settings(), (LauncherSettings{4, true, "uk", "https://pick.example"}));
  EXPECT_EQ(panel_wakes_, 1);

  // A code the settings do not keep: the file holds English, the running window the code itself.
  post(R"({"cmd":"set_language","code":"es"})");
  EXPECT_EQ(patches(), patch_list({{"setLang", "es"}, {"syncHeaderLang", "es"}}));
  EXPECT_EQ(gui_.ui_language, "es");
  EXPECT_EQ(settings_->snapshot().language, "es");
  EXPECT_EQ(saved_settings()->language, "en");
  EXPECT_EQ(panel_wakes_, 2);
  EXPECT_TRUE(events().empty());
}

TEST_F(PageCommandsTest, SetLanguageThatCannotBeSavedChangesNothing) {
  // A plain file at the place of the APPDATA folder makes creating anything below it fail,
  // whatever rights the test runs with.
  testing::write_file(dir_ / "blocker", "a file where a folder belongs");
  build(env_from({{"APPDATA", (dir_ / "blocker").string()}}), {4, true, "ru", ""});
  post(R"({"cmd":"set_language","code":"en"})");
  expect_nothing();
  // Patch, window language, shared settings and panel all stay as they were, so the save has to
  // succeed before any of them changes.
  EXPECT_EQ(gui_.ui_language, "ru");
  EXPECT_EQ(settings_->snapshot().language, "ru");
  EXPECT_EQ(panel_wakes_, 0);
}

TEST_F(PageCommandsTest, SettingsModalOpensFromTheSettingsAndCloses) {
  // The stored language is a name with a leading space; the dialog must still get the code "uk",
  // as langCode shows.
  build(env_from({{"APPDATA", roaming_.string()}}), {17, false, " Ukrainian", ""});
  post(R"({"cmd":"open_settings"})");
  post(R"({"cmd":"close_settings"})");
  const nlohmann::json shown = {
      {"settings", {{"visible", true}, {"maxDownloads", 17}, {"cacheEnabled", false}, {"langCode", "uk"}}}};
  const nlohmann::json hidden = {{"settings", {{"visible", false}}}};
  EXPECT_EQ(patches(), (std::vector<nlohmann::json>{shown, hidden}));
  EXPECT_TRUE(events().empty());
}

TEST_F(PageCommandsTest, SaveSettingsRefusesABadParallelDownloadCount) {
  // The entries are pasted into the message as raw JSON. 0 and 21 lie just outside the allowed
  // range of 1 to 20; "4.0" and "1e1" are whole numbers in value but are written as floating
  // point, and so are refused.
  const char* counts[] = {"0", "21", "-1", "4.5", "4.0", "null", "\"4\"", "1e1"};
  for (const char* count : counts) {
    post(std::string(
             R"({"cmd":"save_settings","cache_in_appdata":false,"language":"ru","max_parallel_downloads":)") +
         count + "}");
    auto modal = one_modal();
    EXPECT_EQ(modal.title, en("settingsTitle")) << count;
    EXPECT_EQ(modal.message, en("launcherSettingsParallelErrorBody")) << count;
    EXPECT_EQ(modal.hint, en("launcherSettingsParallelErrorHint")) << count;
    EXPECT_TRUE(patches().empty()) << count;
  }
  post(R"({"cmd":"save_settings"})");
  // A missing count is treated as a bad one, not as "keep the old value".
  EXPECT_EQ(one_modal().message, en("launcherSettingsParallelErrorBody"));
  EXPECT_FALSE(saved_settings());
  EXPECT_EQ(settings_->snapshot(), kStart);
  // The message also asked for "ru" and for no cache: one bad field rejects the whole form, and
  // the modal is still in English.
  EXPECT_EQ(gui_.ui_language, "en");
  EXPECT_EQ(panel_wakes_, 0);
}

TEST_F(PageCommandsTest, SaveSettingsSavesAppliesAndKeepsTheChosenServer) {
  struct Case {
    const char* fields;
    LauncherSettings stored;
    bool wakes;
  } cases[] = {
      {R"("max_parallel_downloads":20)", {20, true, "en", "https://pick.example"}, false},
      {R"("max_parallel_downloads":1,"cache_in_appdata":false,"language":"Русский")",
       {1, false, "ru", "https://pick.example"},
       true},
      {R"("max_parallel_downloads":6,"cache_in_appdata":"no","language":"UA")",
       {6, true, "uk", "https://pick.example"},
       true},
      {R"("max_parallel_downloads":6,"language":"uk")", {6, true, "uk", "https://pick.example"}, false},
  };
  // The rows run one after another on the same settings, so each builds on the one before. The
  // last row wakes nothing because the third has already set "uk". The third turns the cache back
  // on although the second had turned it off: a value that is not a boolean means the default
  // true, not the stored value.
  for (const auto& c : cases) {
    const int wakes = panel_wakes_;
    post(std::string(R"({"cmd":"save_settings",)") + c.fields + "}");
    EXPECT_EQ(settings_->snapshot(), c.stored) << c.fields;
    EXPECT_EQ(saved_settings(), c.stored) << c.fields;
    EXPECT_EQ(gui_.ui_language, c.stored.language) << c.fields;
    const std::string& code = c.stored.language;
    // All changes go in one patch, so the page closes the dialog and switches language in a single
    // step.
    const nlohmann::json patch = {{"settings", {{"visible", false}}},
                                  {"logText", tr(code, "launcherSettingsSavedLog")},
                                  {"statusText", tr(code, "launcherSettingsUpdatedStatus")},
                                  {"setLang", code}};
    EXPECT_EQ(patches(), std::vector<nlohmann::json>{patch}) << c.fields;
    // The counter keeps growing over the rows, hence the difference from its value before this
    // post.
    EXPECT_EQ(panel_wakes_ - wakes, c.wakes ? 1 : 0) << c.fields;
    EXPECT_TRUE(events().empty()) << c.fields;
  }
  // The texts come in the new language.
  EXPECT_EQ(tr("uk", "launcherSettingsSavedLog"), "Налаштування збережено");
}

TEST_F(PageCommandsTest, SaveSettingsThatCannotBeWrittenShowsTheError) {
  testing::write_file(dir_ / "blocker", "a file where a folder belongs");
  build(env_from({{"APPDATA", (dir_ / "blocker").string()}}));
  post(R"({"cmd":"save_settings","max_parallel_downloads":3,"language":"ru"})");
  auto modal = one_modal();
  EXPECT_EQ(modal.title, en("settingsTitle"));
  // Filling in an empty error gives the fixed start of the text. The message must begin with it
  // and, by the next check, be longer, so that a reason is present without the test knowing the
  // system's wording.
  EXPECT_EQ(modal.message.rfind(en("autosaveError", {{"error", ""}}), 0), 0U) << modal.message;
  EXPECT_GT(modal.message.size(), en("autosaveError", {{"error", ""}}).size());
  EXPECT_EQ(modal.hint, en("launcherSettingsSaveFailedHint"));
  EXPECT_TRUE(patches().empty());
  EXPECT_EQ(settings_->snapshot(), kStart);
  EXPECT_EQ(gui_.ui_language, "en");
  EXPECT_EQ(panel_wakes_, 0);
}

TEST_F(PageCommandsTest, OpenUrlHandsWebLinksToXdgOpen) {
  fs::create_directories(dir_ / "bin");
  RecordingScript opener(dir_ / "bin" / "xdg-open");
  // The dispatcher was built with the default opener, which is found through PATH, so the
  // recording script named xdg-open is started in its place.
  PathPrefix path(dir_ / "bin");
  const std::string url = "https://forum.korvex.example/t/1?a=b&c='d'";
  post(nlohmann::json{{"cmd", "open_url"}, {"url", url}}.dump());
  auto record = opener.wait_for_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->args, std::vector<std::string>{url});
  EXPECT_TRUE(testing::child_collected(record->pid));
  // Opening a link successfully is silent: no patch, command, event or loop wake-up.
  expect_nothing();
}

TEST_F(PageCommandsTest, OpenUrlRefusesWhatIsNoWebLink) {
  fs::create_directories(dir_ / "bin");
  RecordingScript opener(dir_ / "bin" / "xdg-open");
  PathPrefix path(dir_ / "bin");
  const std::string urls[] = {
      "javascript:alert(document.cookie)",
      "file:///etc/passwd",
      "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==",
      "/usr/share/applications/xterm.desktop",
      "https://korvex.example/\n--help",
      "https://korvex.example/\x1b[2J",
      "https://korvex.example/a b",
      "https://" + std::string(kMaxOpenUrlBytes, 'a') + ".example/",
  };
  for (const std::string& url : urls) {
    post(nlohmann::json{{"cmd", "open_url"}, {"url", url}}.dump());
    auto modal = one_modal();
    EXPECT_EQ(modal.title, en("launcherOpenLinkFailedTitle"));
    // This sentence comes from the link opener and stays in Russian, while title and hint follow
    // the window's language.
    EXPECT_EQ(modal.message, "Система не смогла открыть ссылку: " + url);
    EXPECT_EQ(modal.hint, en("launcherOpenLinkFailedHint"));
    EXPECT_TRUE(patches().empty());
  }
  // Counted after the whole list, so not one of these links reached the opener.
  EXPECT_EQ(opener.runs(), 0);
}

TEST_F(PageCommandsTest, OpenUrlWithoutAnOpenerShowsTheLinkModal) {
  build(env_from({{"APPDATA", roaming_.string()}}), {4, true, "ru", ""}, dir_ / "no-such-opener");
  post(R"({"cmd":"open_url","url":"https://korvex.example/"})");
  auto modal = one_modal();
  EXPECT_EQ(modal.title, tr("ru", "launcherOpenLinkFailedTitle"));
  EXPECT_EQ(modal.message, "Система не смогла открыть ссылку: https://korvex.example/");
  EXPECT_EQ(modal.hint, tr("ru", "launcherOpenLinkFailedHint"));
}

TEST_F(PageCommandsTest, ModalPrimaryWithoutAnOfferOnlyHidesTheModal) {
  const nlohmann::json hide = {{"modal", {{"visible", false}}}};
  post(R"({"cmd":"modal_primary"})");
  EXPECT_EQ(patches(), std::vector<nlohmann::json>{hide});

  // An offer that is no longer the modal on screen (another modal replaced it) is not applied.
  gui_.pending_update_offer = kOffer;
  // Both the offer and this flag are needed to start an apply. The flag says that the offer is the
  // modal on screen, so a click on some other modal cannot accept it.
  gui_.update_offer_pending = false;
  post(R"({"cmd":"modal_primary"})");
  EXPECT_EQ(patches(), std::vector<nlohmann::json>{hide});
  // The click leaves the offer in place rather than using it up.
  EXPECT_EQ(gui_.pending_update_offer, kOffer);

  // The flag without an offer.
  gui_.pending_update_offer.reset();
  gui_.update_offer_pending = true;
  post(R"({"cmd":"modal_primary"})");
  EXPECT_EQ(patches(), std::vector<nlohmann::json>{hide});
  EXPECT_TRUE(started_.empty());
  EXPECT_FALSE(dispatcher_->self_update_started());
}

TEST_F(PageCommandsTest, ModalSecondaryHidesAndKeepsTheOffer) {
  gui_.pending_update_offer = kOffer;
  gui_.update_offer_pending = true;
  post(R"({"cmd":"modal_secondary"})");
  // The page's patch entry point with compact JSON.
  EXPECT_EQ(page_.scripts,
            std::vector<std::string>{R"(window.LauncherUI.applyPatch({"modal":{"visible":false}});)"});
  // Comes after the check of the raw script, because patches() empties the recorder.
  EXPECT_EQ(patches(), patch_list({{"modal", {{"visible", false}}}}));
  EXPECT_EQ(gui_.pending_update_offer, kOffer);
  // Offer and flag both survive, so declining only closes the modal and does not forget the
  // update.
  EXPECT_TRUE(gui_.update_offer_pending);
  EXPECT_TRUE(started_.empty());
}

TEST_F(PageCommandsTest, AcceptedOfferStartsOneApply) {
  gui_.ui_language = "uk";
  gui_.pending_update_offer = kOffer;
  gui_.update_offer_pending = true;
  post(R"({"cmd":"modal_primary"})");
  EXPECT_EQ(patches(), patch_list({{"modal", {{"visible", false}}}}));
  ASSERT_EQ(started_.size(), 1U);
  EXPECT_EQ(started_[0].offer, kOffer);
  EXPECT_EQ(started_[0].language, "uk");
  // The offer was taken before the apply started.
  EXPECT_FALSE(gui_.pending_update_offer);
  EXPECT_FALSE(gui_.update_offer_pending);
  EXPECT_TRUE(dispatcher_->self_update_started());
  // The apply's failure modal reaches the window.
  EXPECT_TRUE(started_[0].events.send(UiEvent::ShowModal{"t", "m", std::nullopt}));
  EXPECT_EQ(one_modal().title, "t");

  // A second click only hides the modal; even a new offer is not applied while one apply ran.
  post(R"({"cmd":"modal_primary"})");
  gui_.pending_update_offer = kOffer;
  gui_.update_offer_pending = true;
  post(R"({"cmd":"modal_primary"})");
  // Both later clicks hide the modal, which gives two patches, but the count of starts below stays
  // at one.
  EXPECT_EQ(patches().size(), 2U);
  EXPECT_EQ(started_.size(), 1U);
}

// The handler runs inside the browser's message callback, which nothing may unwind into.
TEST_F(PageCommandsTest, AFailingCommandNeverThrowsOutOfTheHandler) {
  // Makes the start hook throw a std::runtime_error, which stands for any command failing halfway.
  start_throws_ = true;
  gui_.pending_update_offer = kOffer;
  gui_.update_offer_pending = true;
  testing::LogCapture log({logging::kGui});
  EXPECT_NO_THROW(post(R"({"cmd":"modal_primary"})"));
  EXPECT_EQ(started_.size(), 1U);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Команда страницы не выполнена: no thread for the apply"});
  // The handler goes on serving later messages.
  post(R"({"cmd":"minimize"})");
  EXPECT_EQ(loop_.events, std::vector<LoopEvent>{LoopEvent::Minimize});
}

TEST_F(PageCommandsTest, FeedSeenSaveWritesTheSeenRecord) {
  post(R"({"cmd":"feed_seen_save","payload":{"news":{"b":true,"a":1,"z":0},"changelog":{"c":"x"}}})");
  const fs::path file = roaming_ / "KorvexLauncher" / "feed_seen.json";
  // The entry with 0 is dropped, while true, 1 and "x" are all stored as 1, and the keys come out
  // sorted. The file therefore has one form whatever the page sends as a mark.
  EXPECT_EQ(testing::read_file(file),
            "{\n  \"changelog\": {\n    \"c\": 1\n  },\n  \"news\": {\n    \"a\": 1,\n    \"b\": 1\n  }\n}");
  post(R"({"cmd":"feed_seen_save"})");
  // A missing payload, like the array below, replaces the old record with an empty one; the
  // earlier marks are not kept.
  EXPECT_EQ(testing::read_file(file), "{\n  \"changelog\": {},\n  \"news\": {}\n}");
  post(R"({"cmd":"feed_seen_save","payload":[1,2]})");
  EXPECT_EQ(testing::read_file(file), "{\n  \"changelog\": {},\n  \"news\": {}\n}");
  expect_nothing();
}

TEST_F(PageCommandsTest, FeedSeenSaveFailureIsAWarningOnly) {
  testing::write_file(dir_ / "blocker", "a file where a folder belongs");
  build(env_from({{"APPDATA", (dir_ / "blocker").string()}}));
  testing::LogCapture log({logging::kGui});
  post(R"({"cmd":"feed_seen_save","payload":{}})");
  auto records = log.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].message.rfind("feed_seen_save: ", 0), 0U) << records[0].message;
  EXPECT_GT(records[0].message.size(), std::string("feed_seen_save: ").size());
  expect_nothing();
}

TEST_F(PageCommandsTest, FetchFeedHandsOnOnlyTheFeedsName) {
  post(R"({"cmd":"fetch_feed","feed":"news"})");
  post(R"({"cmd":"fetch_feed","feed":"changelog","url":"http://elsewhere.example/x.json"})");
  post(R"({"cmd":"fetch_feed","feed":7})");
  post(R"({"cmd":"fetch_feed","url":"http://elsewhere.example/x.json"})");
  // The address in the second message is not passed on, so the page can name a feed but cannot
  // choose where it is fetched from. A feed that is not a string, or is missing, makes no request.
  EXPECT_EQ(feed_requests_, (std::vector<std::string>{"news", "changelog"}));
  expect_nothing();
}

TEST_F(PageCommandsTest, OpenCacheFolderCreatesAndShowsIt) {
  fs::create_directories(dir_ / "bin");
  RecordingScript opener(dir_ / "bin" / "xdg-open");
  PathPrefix path(dir_ / "bin");
  post(R"({"cmd":"open_cache_folder"})");
  auto record = opener.wait_for_record();
  ASSERT_TRUE(record);
  // The folder lies below LOCALAPPDATA, not below APPDATA where the settings are. The fixture
  // never creates it, so the command must do so before the opener starts.
  EXPECT_EQ(record->args, std::vector<std::string>{(local_ / "KorvexLauncher").string()});
  EXPECT_TRUE(fs::is_directory(local_ / "KorvexLauncher"));
  EXPECT_TRUE(testing::child_collected(record->pid));
  expect_nothing();
}

TEST_F(PageCommandsTest, OpenCacheFolderFailuresShowTheCacheModal) {
  fs::create_directories(dir_ / "bin");
  RecordingScript opener(dir_ / "bin" / "xdg-open");
  PathPrefix path(dir_ / "bin");

  // No per-user folder at all.
  build(env_from({}));
  post(R"({"cmd":"open_cache_folder"})");
  auto modal = one_modal();
  EXPECT_EQ(modal.title, en("launcherOpenCacheFolderTitle"));
  EXPECT_EQ(modal.message,
            en("launcherOpenCacheFolderFailed", {{"error", en("launcherOpenCacheFolderNoPath")}}));
  EXPECT_EQ(modal.hint, std::nullopt);

  // A folder that cannot be made.
  testing::write_file(dir_ / "blocker", "a file where a folder belongs");
  build(env_from({{"LOCALAPPDATA", (dir_ / "blocker").string()}}));
  post(R"({"cmd":"open_cache_folder"})");
  modal = one_modal();
  EXPECT_EQ(modal.title, en("launcherOpenCacheFolderTitle"));
  // The folder has a path this time but cannot be created, so the reason must differ from the "no
  // path" one.
  EXPECT_NE(modal.message,
            en("launcherOpenCacheFolderFailed", {{"error", en("launcherOpenCacheFolderNoPath")}}));
  EXPECT_FALSE(modal.message.empty());
  EXPECT_EQ(opener.runs(), 0);
}

TEST_F(PageCommandsTest, WithoutAPageViewCommandsStillTakeEffect) {
  // With no view the patches have nowhere to go, but the language must still be saved and
  // switched.
  gui_.webview = nullptr;
  post(R"({"cmd":"set_language","code":"ru"})");
  post(R"({"cmd":"open_settings"})");
  post(R"({"cmd":"modal_primary"})");
  EXPECT_TRUE(page_.scripts.empty());
  EXPECT_EQ(gui_.ui_language, "ru");
  EXPECT_EQ(saved_settings()->language, "ru");
}

}  // namespace
}  // namespace launcher
