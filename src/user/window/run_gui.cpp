/*
 * Wires the window together on the stack of one function and then hands control to GTK. Page
 * messages go to the command handler, while load results, window closing, timer ticks and preview
 * changes reach one WindowLoop, partly through a proxy. The callbacks hold references to locals of
 * run_gui, so those locals must stay alive as long as GTK can call back. That holds because the
 * function ends the process after gtk_main instead of unwinding. The order matters: the loop needs
 * the window and view state, and the timers need the loop.
 */
#include "user/window/run_gui.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/user_folders.hpp"
#include "shared/embedded_files.hpp"
#include "shared/text_file.hpp"
#include "user/feeds/feed_addresses.hpp"
#include "user/feeds/page_feed_fetch.hpp"
#include "user/runtime/crash_handler.hpp"
#include "user/runtime/logging.hpp"
#include "user/self_update/self_update_apply.hpp"
#include "user/settings/per_user_paths.hpp"
#include "user/window/boot_record.hpp"
#include "user/window/event_pump.hpp"
#include "user/window/builtin_pictures.hpp"
#include "user/window/glib_loop_proxy.hpp"
#include "user/window/gtk_launcher_window.hpp"
#include "user/window/gtk_page_view.hpp"
#include "user/window/gui_state.hpp"
#include "user/window/page_commands.hpp"
#include "user/window/page_document.hpp"
#include "user/window/preview_file_watch.hpp"
#include "user/window/window_loop.hpp"

namespace launcher {
namespace {

// A tick every 50 ms gives the loop about 20 turns a second.
constexpr guint kTickMs = 50;
constexpr guint kPreviewPollMs = 450;
constexpr guint kShowDeadlineSeconds = 15;

// The web view's own folder: below the local folder, else below the roaming one; none (nothing
// kept on disk) without either, never the game folder.
std::optional<std::filesystem::path> web_data_folder() {
  const auto env = platform::system_environment();
  auto base = platform::local_data_dir(env);
  if (!base) base = platform::roaming_data_dir(env);
  if (!base) return std::nullopt;
  return *base / std::filesystem::path(USER_FOLDER_NAME) / "WebKit";
}

// The first page text and, in preview, the disk file to watch; without a path no watch is set up.
struct PageChoice {
  std::string html;
  std::optional<std::filesystem::path> preview_path;
};

// Starts from the built-in page and changes it only when the preview file exists, so an unknown
// working directory or a missing file still gives a page to load.
PageChoice choose_page(bool preview) {
  PageChoice choice{std::string(embedded::frontend_page_html), std::nullopt};
  if (!preview) return choice;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return choice;
  const auto path = cwd / "frontend" / "user" / "user-index.html";
  if (!std::filesystem::exists(path, ec)) {
    logging::info(logging::kGui, "Предпросмотр: нет {}, используется встроенный HTML", path.string());
    return choice;
  }
  // An existing file that cannot be read leaves the built-in text in place, but its path is still
  // kept below, so the file is watched.
  if (auto text = read_text_file(path, kSmallFileMaxBytes)) choice.html = std::move(*text);
  choice.preview_path = path;
  logging::info(logging::kGui, "Предпросмотр: HTML с диска {} (автообновление при сохранении)",
                path.string());
  return choice;
}

// A GLib source that calls `body` (guarded) every `interval_ms` for the rest of the process.
void every(guint interval_ms, std::function<void()> body) {
  // The GLib source owns this heap copy: the destroy callback below deletes it if the source is
  // ever removed.
  auto* held = new std::function<void()>(std::move(body));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, interval_ms,
      [](gpointer data) -> gboolean {
        run_guarded([&] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_CONTINUE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

[[noreturn]] void end_process() {
  std::fflush(stdout);
  std::fflush(stderr);
  // Returning would run destructors that join the runtime and wait for running transfers, and
  // exit() would run static destructors under live threads.
  _exit(0);
}

}  // namespace

Status run_gui(GuiInputs inputs) {
  GuiState state;
  state.ui_language = inputs.settings->read([](const LauncherSettings& s) { return s.language; });

  BootSources sources;
  sources.bundle = inputs.bundle;
  sources.ui_language = state.ui_language;
  sources.version_text = inputs.version_text;
  sources.server_panel = inputs.server_panel;
  if (inputs.preview_background_path) sources.preview_background = *inputs.preview_background_path;
  if (inputs.preview_logo_path) sources.preview_logo = *inputs.preview_logo_path;
  state.boot_script = build_boot_record(sources, *inputs.settings, inputs.runtime->blocking()).script;
  PageChoice page = choose_page(inputs.preview);

  const InnerSize size = window_inner_size(inputs.bundle.window_width, inputs.bundle.window_height);
  auto window =
      GtkLauncherWindow::create({inputs.bundle.project_name, size, default_logo_png(), window_state_path()});
  if (!window) return std::move(window).take_error();
  (*window)->restore_position();

  state.preview_page_path = page.preview_path;

  // Declared empty before the proxy and the page callbacks because they capture it by reference,
  // while the loop itself can be built only after the window and the view. Until then the null
  // checks drop early events.
  std::unique_ptr<WindowLoop> loop;
  GlibLoopProxy proxy([&loop](LoopEvent event) {
    if (loop) loop->handle(event);
  });
  WorkerCommandSender& commands = inputs.commands;
  PageCommandTargets targets;
  targets.gui = &state;
  targets.loop = &proxy;
  targets.commands = commands;
  targets.events = inputs.event_sender;
  targets.settings = inputs.settings;
  targets.wake_hero_panel = inputs.wake_panel;
  Runtime* runtime = inputs.runtime;
  // Lives on this stack frame and is captured by reference below, so it must outlive the page
  // commands that use it.
  PageFeedFetch feed_fetch(feed_addresses(inputs.bundle), inputs.runtime->blocking(), inputs.event_sender);
  targets.fetch_feed = [&feed_fetch](std::string_view feed) { (void)feed_fetch.request(feed); };
  targets.start_self_update = [runtime](UpdaterVersionInfo offer, UiEventSender events,
                                        std::string language) {
    if (runtime != nullptr)
      (void)start_launcher_update(*runtime, std::move(events), std::move(offer), std::move(language));
  };
  PageCommands page_commands(std::move(targets));
  PageViewCallbacks callbacks;
  callbacks.message = [&page_commands](std::string message) { page_commands.handle_ipc_message(message); };
  callbacks.load_finished = [&loop] {
    if (loop) loop->on_load_finished();
  };
  callbacks.web_process_ended = [&loop] {
    if (loop) loop->on_web_process_ended();
  };
  // A failure here is the last one that returns to the caller; past this point the function can
  // only end the process.
  auto view = GtkPageView::create(web_data_folder(), std::move(callbacks));
  if (!view) return std::move(view).take_error();
  (*window)->attach(**view);
  // A plain pointer: `view` keeps the ownership and stays in scope until the process ends.
  state.webview = view->get();

  WindowLoopHooks hooks;
  UiEventReceiver& events = inputs.events;
  hooks.pump = [&events, &state] { (void)pump_ui_events(state, events); };
  hooks.send_exit = [&commands] { (void)commands.send(WorkerCommand{WorkerCommand::Exit{}}); };
  // Takes the raw page text, with its placeholder still in it, so each call yields a page with a
  // new nonce.
  hooks.prepare_page = [](const std::string& text) { return page_with_fresh_nonce(text); };
  hooks.read_preview_page = [](const std::filesystem::path& path) -> std::optional<std::string> {
    auto text = read_text_file(path, kSmallFileMaxBytes);
    if (!text) return std::nullopt;
    return std::move(*text);
  };
  // From here on `loop` is set; the close handler and the tick timer below use it without a null
  // check, so they must not be installed earlier.
  loop = std::make_unique<WindowLoop>(state, **window, proxy, std::move(hooks));
  (*window)->set_close_handler([&loop] { loop->on_close_request(); });

  // Declared outside the `if` because the timer holds a reference to it long after that block
  // ends.
  std::unique_ptr<PreviewFileWatch> watch;
  if (state.preview_page_path) {
    watch = std::make_unique<PreviewFileWatch>(*state.preview_page_path);
    every(kPreviewPollMs, [&watch, &proxy] {
      // Sent through the proxy, as an event like the others, instead of reading the file in this
      // timer.
      if (watch->changed()) proxy.send(LoopEvent::PreviewChanged);
    });
  }
  every(kTickMs, [&loop] { loop->handle(LoopEvent::Tick); });
  // Fires once: G_SOURCE_REMOVE ends the source after the first call. It passes a bare pointer
  // with no destroy callback because the unique_ptr keeps ownership of the loop.
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kShowDeadlineSeconds,
      [](gpointer data) -> gboolean {
        run_guarded([&] { static_cast<WindowLoop*>(data)->on_show_deadline(); });
        return G_SOURCE_REMOVE;
      },
      loop.get(), nullptr);

  // Started last, when the handlers and timers are in place; gtk_main then blocks until the GTK
  // main loop is told to quit.
  loop->start(std::move(page.html));
  gtk_main();
  proxy.close();
  end_process();
}

}  // namespace launcher
