/*
 * Drives a page in a real WebKitGTK view on a virtual X display. init_gui prepares the display,
 * the environment and GTK for the whole process and has to succeed before the first harness is
 * built. Each harness then owns a window and a web context, and injects its scripts ahead of the
 * page's own. WebKit answers through callbacks on the GLib main context, so load, eval, pump and
 * snapshot all wait in run_until, which iterates it. boot, patch, messages and wait_for are built
 * on eval, and the page has to be loaded before they are used.
 */
#include "support/page_harness.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <thread>

#include "shared/embedded_files.hpp"
#include "support/process_runner.hpp"
#include "support/xvfb_display.hpp"
#include "user/window/page_document.hpp"

namespace launcher::testing {
namespace {

// State shared by all harnesses of the process. `ready` is set only after GTK has come up, so a
// failed init_gui can be called again.
struct GuiProcess {
  XvfbDisplay display;
  std::unique_ptr<TempDir> home;
  bool ready = false;
};

GuiProcess& gui() {
  static GuiProcess process;
  return process;
}

// Gives the page a window.ipc whose postMessage only records the text. Neither window.ipc nor the
// log property can be reassigned by the page. The script runs anew for each document, so a new
// load starts with an empty log, and the visibility log begins with the state at document start.
constexpr const char* kBridgeScript = R"JS(
(function () {
  var log = [];
  Object.defineProperty(window, '__ipcLog', { value: log });
  var ipc = Object.freeze({ postMessage: function (text) { log.push(String(text)); } });
  Object.defineProperty(window, 'ipc', { value: ipc, writable: false, configurable: false });
  var visibility = [document.visibilityState];
  Object.defineProperty(window, '__visibilityLog', { value: visibility });
  document.addEventListener('visibilitychange', function () { visibility.push(document.visibilityState); });
})();
)JS";

// Replaces Date's notion of now, the timers and the animation frames. Timers run in order of their
// due time when the test advances the clock; frames run only when the test asks for them.
constexpr const char* kFakeClockScript = R"JS(
(function () {
  var RealDate = Date;
  var now = __START__;
  var timers = [];
  var frames = [];
  var nextId = 1;
  var errors = [];
  class FakeDate extends RealDate {
    constructor(...args) { if (args.length === 0) super(now); else super(...args); }
    static now() { return now; }
  }
  window.Date = FakeDate;
  function run(fn, args) {
    if (typeof fn !== 'function') return;
    try { fn.apply(window, args); } catch (e) { errors.push(String(e && e.stack || e)); }
  }
  function add(fn, ms, args, repeat) {
    var delay = Math.max(0, Number(ms) || 0);
    var id = nextId++;
    timers.push({ id: id, at: now + delay, fn: fn, args: args, every: repeat ? Math.max(1, delay) : 0 });
    return id;
  }
  window.setTimeout = function (fn, ms) { return add(fn, ms, Array.prototype.slice.call(arguments, 2), false); };
  window.setInterval = function (fn, ms) { return add(fn, ms, Array.prototype.slice.call(arguments, 2), true); };
  window.clearTimeout = window.clearInterval = function (id) {
    timers = timers.filter(function (t) { return t.id !== id; });
  };
  window.requestAnimationFrame = function (fn) { var id = nextId++; frames.push({ id: id, fn: fn }); return id; };
  window.cancelAnimationFrame = function (id) { frames = frames.filter(function (f) { return f.id !== id; }); };
  window.__clock = {
    now: function () { return now; },
    set: function (ms) { now = ms; },
    advance: function (ms) {
      var target = now + ms;
      for (;;) {
        var due = null;
        timers.forEach(function (t) {
          if (t.at <= target && (!due || t.at < due.at || (t.at === due.at && t.id < due.id))) due = t;
        });
        if (!due) break;
        now = Math.max(now, due.at);
        if (due.every) due.at += due.every;
        else timers = timers.filter(function (t) { return t !== due; });
        run(due.fn, due.args);
      }
      now = target;
    },
    frames: function (n) {
      for (var i = 0; i < (n || 1); i++) {
        var list = frames;
        frames = [];
        list.forEach(function (f) { run(f.fn, [now]); });
      }
    },
    timers: function () { return timers.length; },
    errors: errors
  };
})();
)JS";

// Injection at document start is what makes the replacements work: page scripts that read
// window.ipc, Date or setTimeout already find the new ones. The manager keeps its own reference to
// the script, so ours is released.
void add_user_script(WebKitUserContentManager* manager, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

// Repeated calls return at once after the first success. `error` must not be null, since it is
// written to when GTK fails to start.
bool PageHarness::init_gui(std::string* error) {
  GuiProcess& process = gui();
  if (process.ready) return true;
  if (!process.display.start(1600, 1000, error)) return false;
  process.home = std::make_unique<TempDir>();
  const std::string home = process.home->path().string();
  for (const char* sub : {".config", ".local/share", ".cache"}) std::filesystem::create_directories(process.home->path() / sub);
  // GTK, GDK and GLib read these variables when they start up, so they are set before
  // gtk_init_check. The home and XDG folders point into the temporary folder, which keeps the
  // user's own settings and caches out of the tests.
  setenv("DISPLAY", process.display.name().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  gtk_disable_setlocale();
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    *error = "gtk_init_check failed on " + process.display.name();
    return false;
  }
  process.ready = true;
  return true;
}

// Call this after the last harness is gone: the views need the display, and init_gui does not
// start another one once `ready` is set.
void PageHarness::shutdown_gui() {
  gui().display.stop();
  gui().home.reset();
}

PageHarness::PageHarness(PageOptions options) : options_(options) {
  // An ephemeral context keeps cookies, storage and cache in memory, so nothing carries over from
  // one test to the next.
  context_ = webkit_web_context_new_ephemeral();
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (options_.bridge) add_user_script(manager, kBridgeScript);
  // With this clock, time in the page moves only through window.__clock. An interval of 10 ms
  // advanced by 25 runs at 10 and at 20, and the clock then rests at 25. Exceptions from timers
  // and frames are collected in __clock.errors, where a test has to look for them.
  if (options_.fake_clock) {
    std::string clock = kFakeClockScript;
    // 9 is the length of "__START__". A start of 5000 turns the line into "var now = 5000;".
    clock.replace(clock.find("__START__"), 9, std::to_string(options_.clock_start_ms));
    add_user_script(manager, clock);
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       manager, nullptr));
  // The view holds its own reference to the manager.
  g_object_unref(manager);
  // Under Xvfb the accelerated compositor never ticks: CSS transitions stay at their start and
  // animation frames stop after the first. Painting without it keeps the page's clock running.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The handler keeps a bare pointer to this object, which holds because the destructor destroys
  // the window, and the view in it, first.
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<PageHarness*>(self)->load_finished_ = true;
                   }),
                   this);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
}

PageHarness::~PageHarness() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
  if (context_ != nullptr) g_object_unref(context_);
  // Let the view's teardown run before the next test builds another one.
  for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// Iterates the main context until `done` holds or the limit passes, and returns whether it held.
// `done` is tested before the deadline, so a condition that is already true succeeds even with a
// limit of 0.
bool PageHarness::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A short periodic source keeps the blocking iteration from sleeping past the deadline.
  guint tick = g_timeout_add(5, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ok = false;
      break;
    }
    // This call blocks until some source is ready; the tick makes that happen about every 5 ms.
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

// The flag is cleared before the load starts, so an earlier load cannot satisfy the wait. WebKit
// also reports FINISHED after a failed load, so true means that loading ended, not that it
// succeeded.
bool PageHarness::load(const std::string& html, std::chrono::milliseconds limit) {
  load_finished_ = false;
  webkit_web_view_load_html(view_, html.c_str(), kPageBaseUri);
  return run_until([this] { return load_finished_; }, limit);
}

bool PageHarness::load_page(std::chrono::milliseconds limit) {
  return load(page_with_fresh_nonce(embedded::frontend_page_html), limit);
}

// Runs `body` as the body of a function, so it needs a `return` to give a value: "return 1 + 1;"
// yields 2. The value travels as JSON text, and undefined becomes null. A script that throws or
// takes too long adds a test failure and also yields null.
nlohmann::json PageHarness::eval(const std::string& body) {
  struct Outcome {
    bool done = false;
    std::optional<std::string> text;
    std::string error;
  } outcome;
  // The line breaks around the body keep a trailing // comment in it from swallowing the closing
  // brackets.
  const std::string script = "(function(){ var r = (function(){\n" + body +
                             "\n})(); return JSON.stringify(r === undefined ? null : r); })()";
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          out->error = error != nullptr ? error->message : "evaluation failed";
          if (error != nullptr) g_error_free(error);
        } else {
          // JSON.stringify returns undefined instead of a string for values such as functions;
          // these are reported as null.
          if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            out->text = text;
            g_free(text);
          } else {
            out->text = "null";
          }
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  if (!run_until([&] { return outcome.done; }, std::chrono::seconds(30))) {
    ADD_FAILURE() << "script did not finish: " << body;
    // The callback still refers to `outcome`: wait for it without a limit rather than leave it dangling.
    run_until([&] { return outcome.done; }, std::chrono::hours(1));
    return nullptr;
  }
  if (!outcome.text) {
    ADD_FAILURE() << "script failed: " << outcome.error << "\n" << body;
    return nullptr;
  }
  // Exceptions are switched off here: text that does not parse gives a discarded value instead.
  return nlohmann::json::parse(*outcome.text, nullptr, false);
}

void PageHarness::boot(const nlohmann::json& record) {
  // JSON text is also a valid JavaScript expression, so the record is pasted in as the argument
  // without further quoting.
  eval("window.LauncherUI.boot(" + record.dump() + ");");
}

void PageHarness::patch(const nlohmann::json& patch) {
  eval("window.LauncherUI.applyPatch(" + patch.dump() + ");");
}

std::vector<nlohmann::json> PageHarness::messages() {
  std::vector<nlohmann::json> out;
  nlohmann::json raw = eval("return window.__ipcLog.slice();");
  if (!raw.is_array()) return out;
  // A message that is not JSON stays in the list as a discarded value, so the count and order
  // match what the page posted. The overload below drops such entries through its is_object test.
  for (const auto& text : raw) out.push_back(nlohmann::json::parse(text.get<std::string>(), nullptr, false));
  return out;
}

std::vector<nlohmann::json> PageHarness::messages(const std::string& cmd) {
  std::vector<nlohmann::json> out;
  for (auto& m : messages()) {
    if (m.is_object() && m.value("cmd", "") == cmd) out.push_back(m);
  }
  return out;
}

// The array is emptied in place because postMessage keeps appending to this same array.
void PageHarness::clear_messages() { eval("window.__ipcLog.length = 0;"); }

// Evaluates `body` again and again until its value counts as true: null, false, 0 and "" do not,
// while an empty array or object does. It runs at least once, whatever the limit. A body that
// throws adds a test failure on each try, so it has to cope with elements that do not exist yet.
bool PageHarness::wait_for(const std::string& body, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    nlohmann::json v = eval(body);
    if (v.is_boolean() ? v.get<bool>() : !(v.is_null() || v == 0 || v == "")) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump(std::chrono::milliseconds(20));
  }
}

// Lets real time pass while callbacks are served; a fake page clock does not move. The extra
// second keeps the limit of run_until from ending the wait before `end` is reached.
void PageHarness::pump(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  run_until([&] { return std::chrono::steady_clock::now() >= end; }, duration + std::chrono::seconds(1));
}

// Writes the visible part of the page as a PNG; false when no image came back or the file could
// not be written.
bool PageHarness::snapshot(const std::filesystem::path& png) {
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } outcome;
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        out->done = true;
      },
      &outcome);
  // The callback writes into the local `outcome`, so returning before it has run would leave it a
  // dangling pointer; hence the very long limit.
  run_until([&] { return outcome.done; }, std::chrono::hours(1));
  if (outcome.surface == nullptr) return false;
  bool ok = cairo_surface_write_to_png(outcome.surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
  // The finish call hands the surface over to the caller, who has to release it.
  cairo_surface_destroy(outcome.surface);
  return ok;
}

// Hiding the window makes the view invisible to WebKit, and the page sees a visibilitychange
// event, which the bridge script records.
void PageHarness::hide() { gtk_widget_hide(window_); }
void PageHarness::show() { gtk_widget_show_all(window_); }

// A complete record for boot() that a test can alter first; each call builds a new one. In these
// braces a list made up only of pairs that start with a string becomes an object and other lists
// become arrays, so updateMirrors is an array of two objects. The language table is parsed with
// exceptions on, so a malformed table throws here.
nlohmann::json basic_boot_record() {
  return {
      {"projectTitle", "Korvex Project"},
      {"versionText", "v1.0.29"},
      {"serverPanel", false},
      {"langCode", "en"},
      {"langCatalog", nlohmann::json::parse(embedded::language_table_json)},
      {"newsFeedUrl", ""},
      {"newsFeedData", nullptr},
      {"changelogFeedUrl", ""},
      {"changelogFeedData", nullptr},
      {"backgroundImageUrl", ""},
      {"backgroundDataUrl", nullptr},
      {"logoDataUrl", nullptr},
      {"updateMirrors",
       {{{"name", "Server EU"}, {"url", "https://cdn.korvex.example/releases/main"}},
        {{"name", "Server RU"}, {"url", "https://cdn2.korvex.example/releases/main"}}}},
      {"showMirrorPicker", true},
      {"mirrorPreferredUrl", ""},
      {"mirrorActiveUrl", ""},
      {"feedSeen", {{"news", nlohmann::json::object()}, {"changelog", nlohmann::json::object()}}},
      {"urls",
       {{"account", "https://korvex.example/ru/login"},
        {"register", "https://korvex.example/ru/register"},
        {"forum", "https://forum.korvex.example/index.php"},
        {"support", "https://t.me/korvex_support_bot"},
        {"donate", "https://korvex.example/ru/donate"},
        {"telegram", "https://t.me/korvex_project"},
        {"discord", "https://discord.gg/korvex"}}},
  };
}

}  // namespace launcher::testing
