/*
 * Takes the launcher from its command line to the open window. run calls start_first_stage, which
 * creates the runtime and fills the StartupState from a preview file or the built-in bundle, with
 * the configuration merged under it. run then opens the GUI toolkit, creates the channels between
 * the window and the background tasks, starts those tasks and gives its own thread to run_gui. The
 * steps depend on this order: the channels and tasks need the runtime, and the tasks need the
 * channels and the merged configuration.
 */
#include "user/app/startup.hpp"

#include <sys/stat.h>

#include <cctype>

#include <asio/co_spawn.hpp>

#include "platform/system_info.hpp"
#include "shared/text_file.hpp"
#include "shared/unicode_trim.hpp"
#include "user/app/desktop_shortcut.hpp"
#include "user/runtime/logging.hpp"
#include "user/app/controller_start.hpp"
#include "user/app/startup_settings.hpp"
#include "user/control/controller.hpp"
#include "user/control/controller_wiring.hpp"
#include "user/feeds/hero_servers_address.hpp"
#include "user/feeds/home_hero_servers_task.hpp"
#include "user/feeds/language_notifier.hpp"
#include "user/runtime/crash_handler.hpp"
#include "user/self_update/self_update_staging.hpp"
#include "user/window/builtin_pictures.hpp"
#include "user/window/gui_toolkit.hpp"
#include "user/window/run_gui.hpp"

namespace launcher {

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  if (args.size() >= 3 && args[1] == "--preview") {
    cl.preview = true;
    cl.preview_path = args[2];
  }
  return cl;
}

namespace {

// Finds `manifest_public_key = "<hex>"` on a line of its own in a TOML text that the reader
// refused, so the fallback bundle still checks signatures with the built-in key.
std::string find_manifest_key(std::string_view text) {
  constexpr std::string_view key = "manifest_public_key";
  size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string_view::npos) {
    // Only a key at the very start of a line counts, so "# manifest_public_key" in a comment or an
    // indented key is passed over.
    bool line_start = pos == 0 || text[pos - 1] == '\n';
    size_t i = pos + key.size();
    // The search position moves past this match before any of the checks below can continue the
    // loop; otherwise a rejected match would be found again forever.
    pos = i;
    if (!line_start) continue;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    size_t end = text.find('"', i + 1);
    if (end == std::string_view::npos) continue;
    std::string_view value = text.substr(i + 1, end - i - 1);
    // The value must be exactly 64 hex digits. One of another length, or with any other character,
    // is not returned, and the search goes on to the next match.
    bool hex = value.size() == 64;
    for (char c : value) hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (hex) return std::string(value);
  }
  return {};
}

}  // namespace

LauncherBundle fallback_bundle(std::string_view builtin_text) {
  // Fields not set here keep the defaults of LauncherBundle.
  LauncherBundle b;
  b.update_server_url = std::string(FALLBACK_UPDATE_SERVER_URL);
  b.manifest_public_key = find_manifest_key(builtin_text);
  return b;
}

LauncherBundle load_builtin_bundle(std::string_view builtin_text) {
  auto parsed = parse_launcher_bundle(builtin_text);
  if (parsed) return std::move(parsed).value();
  logging::error(logging::kLauncher, "Встроенный бандл не прочитан, используется резервный: {}", parsed.error());
  return fallback_bundle(builtin_text);
}

Config load_config_file(const std::filesystem::path& path, std::FILE* notes) {
  struct stat st {};
  // Any failure of stat counts as a missing file, including a folder on the path that may not be
  // searched, and gives the built-in configuration without a note.
  if (::stat(path.c_str(), &st) != 0) return default_config();
  const std::string name = path.filename().string();
  auto text = read_text_file(path, kSmallFileMaxBytes);
  if (!text) {
    std::fprintf(notes, "Не удалось прочитать %s: %s. Используем встроенный конфиг.\n", name.c_str(),
                 text.error().c_str());
    // The caller chooses the stream and it may be buffered; the flush puts the note out before
    // start-up goes on.
    std::fflush(notes);
    return default_config();
  }
  auto parsed = parse_config(*text);
  if (!parsed) {
    std::fprintf(notes, "Не удалось разобрать %s: %s. Используем встроенный конфиг.\n", name.c_str(),
                 parsed.error().c_str());
    std::fflush(notes);
    return default_config();
  }
  return std::move(parsed).value();
}

void merge_bundle_into_config(Config& config, const LauncherBundle& bundle) {
  // Only the address is tested for being blank. The mirrors and the key are taken over as they
  // are, even when empty, so values for them in config.toml never take effect.
  if (!is_blank(bundle.update_server_url)) config.server.update_server_url = bundle.update_server_url;
  config.server.mirrors = bundle.mirrors;
  config.server.manifest_public_key = bundle.manifest_public_key;
}

namespace {
// The shortcut's icon.
std::string builtin_logo() { return std::string(default_logo_png()); }

// A blank value in the preview file becomes "absent", so later code has a single form of "not set"
// to handle.
std::optional<std::string> trimmed_or_absent(std::string_view s) {
  auto t = trim_unicode(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}
}  // namespace

Result<StartupState> start_first_stage(const std::vector<std::string>& args, std::string_view bundle_text,
                                       const ShortcutStart& start_shortcut) {
  StartupState state;
  logging::info(logging::kLauncher, "Создание асинхронного рантайма...");
  // An exception thrown while the runtime is built becomes this function's error, so run ends like
  // any other failed start.
  try {
    unsigned processors = platform::processor_count();
    state.runtime = std::make_unique<Runtime>(processors, blocking_pool_size(processors));
  } catch (const std::exception& e) {
    return make_error(e.what());
  }

  CommandLine cl = parse_command_line(args);
  state.preview = cl.preview;
  if (cl.preview) {
    logging::info(logging::kLauncher, "Режим предпросмотра: {}", cl.preview_path);
    auto text = read_text_file(cl.preview_path, kSmallFileMaxBytes);
    // Unlike the built-in bundle, a preview file has no fallback: one that cannot be read or
    // parsed ends the start.
    if (!text) return std::move(text).take_error();
    auto preview = parse_preview_file(*text);
    if (!preview) {
      return make_error("Некорректный TOML предпросмотра (" + cl.preview_path + "): " + preview.error());
    }
    state.bundle = std::move(preview->bundle);
    state.preview_background_path = trimmed_or_absent(preview->background_image_path);
    state.preview_logo_path = trimmed_or_absent(preview->launcher_logo_path);
  } else {
    // The function is passed, not the picture. create_desktop_shortcut calls it only after finding
    // that no shortcut exists, so other starts never copy the logo.
    start_shortcut(builtin_logo);  // not waited for
    state.bundle = load_builtin_bundle(bundle_text);
  }

  logging::info(logging::kLauncher, "Загрузка конфига...");
  // The path is relative, so the file is looked for in the working directory. It is read in
  // preview mode too.
  state.config = load_config_file("config.toml", stderr);
  // The merge has to follow the load, because the bundle's values win over those of the file.
  merge_bundle_into_config(state.config, state.bundle);
  return state;
}

Status run(const std::vector<std::string>& args, std::string_view bundle_text) {
  clean_update_staging();
  auto state = start_first_stage(args, bundle_text, start_desktop_shortcut_thread);
  if (!state) return std::move(state).take_error();
  // The state in this frame owns the runtime. The references and pointers to it handed out below
  // stay valid only while run has not returned.
  Runtime& runtime = *state->runtime;

  // One settings object is shared by the panel task, the controller and the window.
  auto settings = std::make_shared<SharedSettings>(startup_settings(state->config));

  // The display is opened before any background task starts: without one the start fails at
  // once, not after the tasks' time-outs.
  if (Status toolkit = init_gui_toolkit(); !toolkit) return toolkit;

  // Events flow from the tasks to the window, commands from the window to the controller. The
  // event sender is copied for each producer, while each receiver is moved to its one consumer.
  auto [window_sender, window_receiver] = make_ui_event_channel();
  auto [command_sender, command_receiver] = make_worker_command_channel(runtime.io().get_executor());

  logging::info(logging::kLauncher, "Сборка GUI (WebView)...");
  const bool server_panel = server_panel_enabled(state->bundle);
  // Stays empty when there is no server panel.
  std::function<void()> wake_panel;
  if (server_panel) {
    auto notifier = std::make_shared<LanguageNotifier>(runtime.io().get_executor());
    logging::info(logging::kLauncher, "Панель серверов: home-hero API (локаль из настроек)");
    start_home_hero_servers_task(runtime, state->bundle, settings, window_sender, notifier);
    // The callback holds its own share of the notifier, so it can be called for as long as the
    // window keeps it.
    wake_panel = [notifier] { notifier->notify(); };
  }

  logging::info(logging::kLauncher, "Запуск фоновых задач...");
  ControllerInputs controller = make_controller_inputs(*state, settings, window_sender, std::move(command_receiver));
  ControllerOptions options;
  options.steps = default_controller_steps(runtime.blocking());
  options.blocking = &runtime.blocking();
  // The call does not wait for the controller to finish, so this thread goes on to the window. The
  // last argument handles the task's completion, where an exception that leaves the coroutine
  // arrives.
  asio::co_spawn(runtime.io(), controller_task(std::move(controller), std::move(options)), report_if_failed());

  logging::info(logging::kLauncher, "Запуск окна WebView...");
  GuiInputs gui{
      .events = std::move(window_receiver),
      .event_sender = window_sender,
      .commands = std::move(command_sender),
      .runtime = &runtime,
      .settings = settings,
      .bundle = state->bundle,
      .preview_background_path = state->preview_background_path,
      .preview_logo_path = state->preview_logo_path,
      .preview = state->preview,
      .server_panel = server_panel,
      .version_text = "v" + state->bundle.updater_version,
      .wake_panel = std::move(wake_panel),
  };
  return run_gui(std::move(gui));
}

}  // namespace launcher
