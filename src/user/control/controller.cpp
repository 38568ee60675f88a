#include "user/control/controller.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "shared/unicode_trim.hpp"
#include "user/runtime/blocking_call.hpp"
#include "user/runtime/crash_handler.hpp"
#include "user/http/update_http_client.hpp"
#include "user/runtime/logging.hpp"
#include "user/i18n/translation.hpp"
#include "user/control/update_and_play.hpp"
#include "user/control/update_job_handle.hpp"
#include "user/config/update_server_list.hpp"
#include "user/patcher/update_source_label.hpp"

namespace launcher {
namespace {

constexpr std::string_view kCancellingStatus = "Отмена обновления...";

class Controller {
 public:
  Controller(ControllerInputs inputs, ControllerOptions options) : in_(std::move(inputs)), opt_(std::move(options)) {}

  asio::awaitable<void> run() {
    executor_ = co_await asio::this_coro::executor;
    if (in_.preview) {
      co_await serve_preview();
      co_return;
    }
    co_await start();
    co_await serve();
  }

 private:
  // ---- preview mode ----

  asio::awaitable<void> serve_preview() {
    send(UiEvent::Status{"Предпросмотр: только интерфейс"});
    send(UiEvent::Log{"Режим предпросмотра — без сети и загрузок. «Полная проверка» и «Играть» отключены."});
    for (;;) {
      std::optional<WorkerCommand> command = co_await in_.commands.receive();
      if (!command) co_return;
      if (std::holds_alternative<WorkerCommand::Exit>(command->value)) {
        logging::info(logging::kLauncher, "Выход из предпросмотра");
        co_return;
      }
      if (std::holds_alternative<WorkerCommand::StartGame>(command->value)) {
        send(UiEvent::Log{"Предпросмотр: запуск клиента отключён."});
      } else if (std::holds_alternative<WorkerCommand::StartCheck>(command->value)) {
        send(UiEvent::Log{"Предпросмотр: «Полная проверка» недоступна."});
      } else if (std::holds_alternative<WorkerCommand::SetUpdateServer>(command->value)) {
        send(UiEvent::Log{"Предпросмотр: смена сервера обновлений недоступна."});
      }
    }
  }

  // ---- start ----

  asio::awaitable<void> start() {
    if (!opt_.steps || opt_.blocking == nullptr) throw std::logic_error("controller started without its steps");
    const std::string preferred = preferred_url();
    const std::string language = settings_language();

    using namespace asio::experimental::awaitable_operators;
    UpdateServerChoice choice = co_await (self_update_check() && first_choice(preferred, language));

    auto client = build_client(choice.pins);
    if (!client) throw std::runtime_error("Не удалось создать HTTP-клиент обновлений: " + client.error());
    client_pins_ = chosen_pins_ = std::move(choice.pins);

    context_.reset(new UpdateContext{
        .window = in_.window,
        .config = in_.config,
        .update_http_client = std::move(client).value(),
        .active_update_url = ActiveUpdateUrl(choice.url),
        .cancel_requested = {false},
        .settings = in_.settings,
        .update_servers = in_.update_servers,
        .blocking = opt_.blocking,
        .environment = opt_.environment,
        .backoff = opt_.backoff,
        .install_flush = InstallFlush::Automatic,
        .unsettled_work = {},
    });
    send_mirror_state();
  }

  // Its outcome is dropped; a failure only reaches the crash report, never the start. When the
  // server choice beside it fails, the check is cancelled: that is no failure of the check.
  asio::awaitable<void> self_update_check() {
    try {
      co_await opt_.steps->check_updater_update(in_.config, in_.current_version, in_.window);
    } catch (const std::system_error& e) {
      if (e.code() != asio::error::operation_aborted) report_failure(std::current_exception());
    } catch (...) {
      report_failure(std::current_exception());
    }
  }

  // The saved manual choice when it is still one of the allowed servers, else the automatic one.
  asio::awaitable<UpdateServerChoice> first_choice(std::string preferred, std::string language) {
    std::string n = trim_trailing_slashes(preferred);
    if (!n.empty() && is_allowed(n)) {
      send(UiEvent::SourceReady{0, update_source_label(language, n, servers())});
      co_return UpdateServerChoice{0, std::move(n)};
    }
    co_return co_await opt_.steps->select_update_server(in_.config, servers(), std::move(language), in_.window);
  }

  // ---- serving ----

  asio::awaitable<void> serve() {
    for (;;) {
      std::optional<WorkerCommand> command = co_await in_.commands.receive();
      if (!command) {
        job_.reset();  // a running job goes on by itself
        co_return;
      }
      if (job_ && job_->finished()) job_.reset();
      if (!co_await handle(std::move(*command))) co_return;
    }
  }

  // False when the controller ends.
  asio::awaitable<bool> handle(WorkerCommand command) {
    if (std::holds_alternative<WorkerCommand::StartGame>(command.value)) {
      co_await start_game();
    } else if (auto* check = std::get_if<WorkerCommand::StartCheck>(&command.value)) {
      logging::info(logging::kLauncher, "Пользователь запросил проверку файлов (full_scan={})", check->full_scan);
      if (job_) {
        send_update_running_note();
      } else {
        files_verified_->store(false);
        send(UiEvent::UpdateRunning{true});
        start_job(check->full_scan, false);
      }
    } else if (auto* set = std::get_if<WorkerCommand::SetUpdateServer>(&command.value)) {
      co_await set_update_server(set->url, set->rerun_check);
    } else if (std::holds_alternative<WorkerCommand::Cancel>(command.value)) {
      context_->cancel_requested.store(true);
      send(UiEvent::Status{std::string(kCancellingStatus)});
    } else if (std::holds_alternative<WorkerCommand::Exit>(command.value)) {
      co_await exit_on_request();
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> start_game() {
    if (job_) {
      send_update_running_note();
    } else if (files_verified_->load()) {
      const std::string language = settings_language();
      send(UiEvent::Log{tr(normalize_language(language), "launcherPlaySkipRecheckLog")});
      co_await opt_.steps->launch_game(in_.config, in_.window);
    } else {
      send(UiEvent::UpdateRunning{true});
      start_job(false, true);
    }
  }

  asio::awaitable<void> set_update_server(std::string url, bool rerun_check) {
    const std::string t(trim_unicode(url));
    if (t.empty()) {
      co_await store_preferred_url("");
      const std::string language = settings_language();
      UpdateServerChoice choice =
          co_await opt_.steps->select_update_server(in_.config, servers(), language, in_.window);
      set_active_update_url(context_->active_update_url, choice.url);
      chosen_pins_ = std::move(choice.pins);
      send(UiEvent::Log{"Источник обновлений: автоматический выбор."});
    } else {
      std::string n = trim_trailing_slashes(t);
      if (!is_allowed(n)) {
        send(UiEvent::Log{"Этот URL недоступен для ручного выбора (нет в списке VPS)."});
        co_return;
      }
      co_await store_preferred_url(n);
      set_active_update_url(context_->active_update_url, n);
      send(UiEvent::Log{"Источник обновлений сохранён (ручной выбор VPS)."});
    }
    send_mirror_state();
    if (!rerun_check) co_return;
    if (job_) {
      send_update_running_note();
    } else {
      files_verified_->store(false);
      send(UiEvent::UpdateRunning{true});
      start_job(false, false);
    }
  }

  // Saves the settings with the new preferred address and then stores it in the shared value; a
  // failed save leaves the shared value as it was and is not reported.
  asio::awaitable<void> store_preferred_url(std::string url) {
    auto settings = in_.settings;
    auto save = [settings, url = std::move(url)] {
      return settings->update([&url](LauncherSettings& s) { s.preferred_update_server_url = url; }).ok();
    };
    (void)co_await run_blocking(*opt_.blocking, save);
  }

  asio::awaitable<void> exit_on_request() {
    logging::info(logging::kLauncher, "Пользователь завершил работу апдейтера");
    context_->cancel_requested.store(true);
    send(UiEvent::Status{std::string(kCancellingStatus)});
    if (!job_) co_return;
    UpdateJobHandle job = std::move(*job_);
    job_.reset();
    if (co_await job.wait_for(opt_.exit_grace)) co_return;
    logging::warn(logging::kLauncher, "Задача обновления не завершилась вовремя, выполняем abort");
    job.abort();
  }

  // The cancel flag is cleared here, before the job's task exists, so a Cancel that the controller
  // handles after this start always reaches this job.
  void start_job(bool full_scan, bool play_requested) {
    repin_update_client();
    context_->cancel_requested.store(false);
    UpdateJobInputs inputs{
        .context = context_,
        .config = in_.config,
        .window = in_.window,
        .update_servers = in_.update_servers,
        .files_verified = files_verified_,
        .full_scan = full_scan,
        .play_requested = play_requested,
    };
    job_ =
        UpdateJobHandle::start(executor_, update_and_play(std::move(inputs), opt_.steps), in_.window, opt_.job_ended);
  }

  // ---- helpers ----

  // A refused proxy is reported by the first build only: a rebuild repeats nothing.
  Result<std::shared_ptr<http::HttpClient>> build_client(std::vector<http::AddressPin> pins,
                                                         bool report_proxy = true) const {
    std::function<void(std::string_view)> log;
    if (report_proxy) {
      log = [window = in_.window](std::string_view text) { send_ui_event(window, UiEvent::Log{std::string(text)}); };
    }
    return http::build_update_http_client(in_.config.network, *opt_.blocking, log, std::move(pins), opt_.extra_ca_pem);
  }

  // A later automatic choice may have reached its server through other resolved addresses. The
  // client is swapped only here, while no job runs: a job's steps read the field only while it runs,
  // and a task that an ended run left behind (still inside a transfer) uses its run's own reference,
  // which keeps the old client alive until it is over. A client that cannot be built leaves the old
  // one in place.
  void repin_update_client() {
    if (chosen_pins_ == client_pins_) return;
    auto client = build_client(chosen_pins_, /*report_proxy=*/false);
    if (!client) {
      logging::warn(logging::kLauncher, "Не удалось пересоздать HTTP-клиент обновлений: {}", client.error());
      return;
    }
    context_->update_http_client = std::move(client).value();
    client_pins_ = chosen_pins_;
  }

  void send(UiEvent event) const { send_ui_event(in_.window, std::move(event)); }
  void send_update_running_note() const { send(UiEvent::Log{i18n_marker("launcherUpdateRunning")}); }

  void send_mirror_state() const {
    send(UiEvent::MirrorState{get_active_update_url(context_->active_update_url), preferred_url()});
  }

  std::string preferred_url() const {
    return in_.settings->read([](const LauncherSettings& s) { return s.preferred_update_server_url; });
  }
  std::string settings_language() const {
    return in_.settings->read([](const LauncherSettings& s) { return s.language; });
  }

  bool is_allowed(const std::string& normalised) const {
    return std::any_of(in_.allowed_update_urls.begin(), in_.allowed_update_urls.end(),
                       [&](const std::string& allowed) { return trim_trailing_slashes(allowed) == normalised; });
  }

  const std::vector<UpdateMirrorEntry>& servers() const {
    static const std::vector<UpdateMirrorEntry> none;
    return in_.update_servers ? *in_.update_servers : none;
  }

  ControllerInputs in_;
  ControllerOptions opt_;
  asio::any_io_executor executor_;
  UpdateContextPtr context_;
  std::shared_ptr<std::atomic<bool>> files_verified_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<UpdateJobHandle> job_;
  std::vector<http::AddressPin> chosen_pins_;  // of the latest automatic choice
  std::vector<http::AddressPin> client_pins_;  // those the update client was built with
};

}  // namespace

asio::awaitable<void> controller_task(ControllerInputs inputs, ControllerOptions options) {
  Controller controller(std::move(inputs), std::move(options));
  co_await controller.run();
}

}  // namespace launcher
