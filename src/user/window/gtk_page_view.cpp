/*
 * Builds the WebKitGTK view and limits what the page in it can do. create() joins a data manager,
 * a web context, a content manager and the view, then connects the C callbacks, some of which
 * receive the GtkPageView as a bare pointer. load() starts a navigation that comes back through
 * on_decide_policy to decide_navigation(), which lets it pass once. Posted strings, finished loads
 * and the end of the web process go on to the owner through PageViewCallbacks. The destructor cuts
 * the connections that carry the pointer before it gives up the view.
 */
#include "user/window/gtk_page_view.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <system_error>

#include "user/runtime/crash_handler.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {
namespace {

// Defines `window.ipc` before the page's own scripts. Only strings are forwarded; the object and
// its method cannot be replaced by the page.
constexpr const char* kBridgeScript = R"JS((function () {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const ipc = Object.freeze({ postMessage: function (message) { if (typeof message === "string") post(message); } });
  Object.defineProperty(window, "ipc", { value: ipc, writable: false, enumerable: false, configurable: false });
})();)JS";

// The same name is spelled out in kBridgeScript (`messageHandlers.ipc`) and in the signal detail
// `script-message-received::ipc`; all three must change together, or messages stop arriving
// without an error.
constexpr const char* kHandlerName = "ipc";

// The URI belongs to the request, so it is copied out. A missing request or URI gives an empty
// string, which can never equal PAGE_BASE_URI and is therefore refused as a navigation.
std::string uri_of(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? std::string(uri) : std::string();
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  run_guarded([&] {
    auto* self = static_cast<GtkPageView*>(data);
    // The value is borrowed from `result` and must not be released here, unlike the text below,
    // which is a fresh allocation.
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The bridge script already filters for strings, but page code can also call the WebKit
    // handler directly, so the type is checked again on this side.
    if (value == nullptr || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    if (text == nullptr) return;
    std::string message(text);
    // Freed before the callback runs, so an exception from the callback cannot leak it.
    g_free(text);
    if (self->callbacks().message) self->callbacks().message(std::move(message));
  });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Starts as a refusal and lives outside the guarded body: a body that ends early leaves it
  // false, and the decision below is still answered.
  bool allow = false;
  run_guarded([&] {
    auto* self = static_cast<GtkPageView*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        // OTHER is the type left when the navigation is no link click, form post, history step or
        // reload. A load started by the program has it, but so can a script's change of location,
        // so decide_navigation() also checks the pending flag and the URI.
        const bool ours =
            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER;
        allow = self->decide_navigation(uri_of(action), ours);
        break;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        logging::info(logging::kGui, "Новое окно из страницы отклонено: {}", uri_of(action));
        break;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        // Our own document comes from memory; a response is a resource the page fetched itself
        // (fonts, images). Whatever the view cannot show would become a download: refuse it.
        allow =
            webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision));
        break;
      default:
        break;
    }
  });
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE tells WebKit that the decision was answered here, so its default handling does not run.
  return TRUE;
}

// window.open and links to a new window: no second view is ever made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  run_guarded([&] { logging::info(logging::kGui, "Новое окно из страницы отклонено: {}", uri_of(action)); });
  return nullptr;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Answered explicitly, and TRUE then stops the signal, so no other handler can grant the
  // request.
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  run_guarded([&] {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    logging::info(logging::kGui, "Загрузка из страницы отменена: {}", uri != nullptr ? uri : "");
    webkit_download_cancel(download);
  });
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // The signal also fires for the started, redirected and committed stages; only the last one is
  // passed on.
  if (event != WEBKIT_LOAD_FINISHED) return;
  run_guarded([&] {
    auto* self = static_cast<GtkPageView*>(data);
    if (self->callbacks().load_finished) self->callbacks().load_finished();
  });
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  run_guarded([&] {
    auto* self = static_cast<GtkPageView*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "сбой"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "превышен лимит памяти"
                                                                           : "остановлен";
    logging::error(logging::kGui, "Процесс страницы завершился ({}); страница загружается заново", why);
    if (self->callbacks().web_process_ended) self->callbacks().web_process_ended();
  });
}

// The caller owns the returned reference. With a folder of /a/b, the data goes to /a/b and the
// cache to /a/b/cache; creating the cache folder creates /a/b on the way.
WebKitWebsiteDataManager* make_data_manager(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return webkit_website_data_manager_new_ephemeral();
  std::error_code ec;
  std::filesystem::create_directories(*folder / "cache", ec);  // a failure is ignored: the view still works
  const std::string data = folder->string();
  const std::string cache = (*folder / "cache").string();
  // The property list is variadic and ends at the nullptr. The two strings are named locals so
  // that their c_str() pointers stay valid during the call.
  return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                         cache.c_str(), nullptr);
}

}  // namespace

Result<std::unique_ptr<GtkPageView>> GtkPageView::create(
    const std::optional<std::filesystem::path>& data_folder, PageViewCallbacks callbacks) {
  // The constructor is private, so std::make_unique cannot reach it. The object stays at one heap
  // address while the unique_ptr moves, which keeps the self.get() handed to the signals below
  // valid.
  std::unique_ptr<GtkPageView> self(new GtkPageView());
  self->callbacks_ = std::move(callbacks);

  WebKitWebsiteDataManager* data_manager = make_data_manager(data_folder);
  if (data_manager == nullptr) return make_error("WebKit: не удалось создать хранилище данных страницы");
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  // The context holds its own reference to the manager, so ours is dropped at once, before the
  // check that may return.
  g_object_unref(data_manager);
  if (context == nullptr) return make_error("WebKit: не удалось создать контекст браузера");
  // Downloads are announced on the context, not on the view. The handler gets no object pointer,
  // so the destructor has nothing to disconnect here.
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Must be registered before a document starts: the bridge script looks for this handler first
  // and defines no `window.ipc` when it is missing.
  webkit_user_content_manager_register_script_message_handler(content, kHandlerName);
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  GtkWidget* widget = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // The view took its own references to both objects when it was constructed, so `content` is
  // still alive for the connect below.
  g_object_unref(context);
  g_object_unref(content);
  if (widget == nullptr) return make_error("WebKit: не удалось создать вид страницы");
  self->view_ = WEBKIT_WEB_VIEW(widget);
  // A new widget carries a floating reference. Sinking it makes this object an owner, so the view
  // survives being removed from a container and the destructor's unref is balanced.
  g_object_ref_sink(self->view_);
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_script_message), self.get());

  WebKitSettings* settings = webkit_web_view_get_settings(self->view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Lets the page start sound or video without a click first.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);

  // The page draws its own background; the window's colour shows through where it has none.
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(self->view_, &clear);

  g_signal_connect(self->view_, "decide-policy", G_CALLBACK(on_decide_policy), self.get());
  g_signal_connect(self->view_, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(self->view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(self->view_, "load-changed", G_CALLBACK(on_load_changed), self.get());
  g_signal_connect(self->view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), self.get());
  return self;
}

// An early error return in create() leaves view_ null, and then there is nothing to undo.
// Otherwise the handlers go first: a container may still hold the widget after our unref, and a
// later signal would reach a destroyed object.
GtkPageView::~GtkPageView() {
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    g_object_unref(view_);
  }
}

// Runs asynchronously and without a completion callback, so the script's result and errors are
// dropped. The length is passed explicitly, so the script need not end at a null byte.
void GtkPageView::evaluate(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void GtkPageView::load(const std::string& html) {
  // Set before the load starts, because the policy decision for this load consumes it.
  own_load_pending_ = true;
  webkit_web_view_load_html(view_, html.c_str(), std::string(PAGE_BASE_URI).c_str());
}

GtkWidget* GtkPageView::widget() const { return GTK_WIDGET(view_); }

bool GtkPageView::decide_navigation(std::string_view uri, bool main_frame_load) {
  if (own_load_pending_ && main_frame_load && uri == PAGE_BASE_URI) {
    own_load_pending_ = false;
    return true;
  }
  logging::info(logging::kGui, "Навигация страницы отклонена: {}", uri);
  return false;
}

}  // namespace launcher
