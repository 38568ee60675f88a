/*
 * Drives controller_task on a real Runtime and checks the events, settings, log lines and job
 * counts that come out. A test first sets the fixture's members; start() then builds the channels
 * and spawns the controller, commands go in through send(), and answers come back as JSON lines in
 * events. Controller, jobs and test run side by side, so a test waits for an expected line or for
 * jobs_ended before it looks at results. exit_and_wait() is the regular end; the destructor also
 * covers tests that end the controller another way.
 */
#include "user/control/controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "support/current_dir.hpp"
#include "support/env_map.hpp"
#include "support/fake_controller_steps.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/process_runner.hpp"
#include "user/runtime/logging.hpp"
#include "user/runtime/runtime.hpp"
#include "user/i18n/translation.hpp"
#include "user/channels/ui_event_json.hpp"
#include "user/config/update_server_list.hpp"
#include "user/http/update_http_client.hpp"
#include "user/patcher/update_source_label.hpp"

namespace launcher {
namespace {

using testing::error_line;
using testing::FakeSteps;
using testing::kCancelledLine;
using testing::kDoneLine;
using testing::kUpdateRunningLine;
using testing::log_line;
using testing::status_line;

// The answer to a command that would start a job while one is running. Tests count it to tell a
// refused job from a started one.
const std::string kRunningNote = log_line("__qvi18n:launcherUpdateRunning");
const std::string kCancelling = status_line("Отмена обновления...");

// The active address comes first, the stored preference second. They can differ: after an
// automatic choice the first is set while the second may be empty.
std::string mirror_state(std::string active, std::string preferred) {
  return ui_event_json(UiEvent::MirrorState{std::move(active), std::move(preferred)});
}

// Polls every 2 ms and gives up after 20 seconds, so a hang fails the test instead of stalling the
// run. The condition is evaluated on the test's thread, so what it reads must be fit for sharing
// with the runtime, as the atomics of the fixture are.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A controller on a real runtime with fake collaborators; the test sends commands from its own
// thread, as the window does, and reads the window's events as JSON lines.
class Controller : public ::testing::Test {
 protected:
  // Dropping the sender closes the command channel, which ends a controller that got no Exit. The
  // runtime has to be shut down here and not by its own member destructor: ended, failed and
  // jobs_ended are declared after it and so are destroyed before it, while callbacks on the
  // runtime may still write to them. A test of this fixture has to call start(), or the wait runs
  // its full 20 seconds and fails.
  ~Controller() override {
    commands.reset();
    EXPECT_TRUE(wait_until([this] { return ended.load(); }));
    if (runtime) runtime->shutdown();
  }

  // Members that shape the start, such as initial, config, workers, grace and queued, have to be
  // set before this call. The fakes can still be changed between jobs.
  void start() {
    runtime.emplace(workers, 4);
    settings = std::make_shared<SharedSettings>(initial, settings_env);
    auto [window, receiver] = make_ui_event_channel();
    events.emplace(std::move(receiver));
    auto [sender, command_receiver] = make_worker_command_channel(runtime->io().get_executor());
    // Set before the loop because send() writes through this member.
    commands = sender;
    for (auto& c : queued) send(std::move(c));
    ControllerInputs inputs{
        .config = config,
        .current_version = "1.0.29",
        .allowed_update_urls = allowed,
        .settings = settings,
        .window = window,
        .commands = std::move(command_receiver),
        .update_servers = std::make_shared<const std::vector<UpdateMirrorEntry>>(servers),
        .preview = preview,
    };
    ControllerOptions options;
    options.steps = fakes.steps();
    options.blocking = &runtime->blocking();
    options.environment = settings_env;
    options.exit_grace = grace;
    // Feeds wait_jobs(). A test learns from it that a job is over even when the job sent no final
    // line, as after an abort.
    options.job_ended = [this] { ++jobs_ended; };
    asio::co_spawn(runtime->io(), controller_task(std::move(inputs), std::move(options)), [this](std::exception_ptr e) {
      // Written before ended, so a test that has seen ended reads the final value of failed.
      if (e) failed = true;
      ended = true;
    });
  }

  // A command the channel refuses fails the test here, at its source, and not later as a wait that
  // times out.
  void send(WorkerCommand::Variant c) { EXPECT_TRUE(commands.send(WorkerCommand{std::move(c)})); }

  // Sends Exit and waits until the controller has ended.
  void exit_and_wait() {
    send(WorkerCommand::Exit{});
    ASSERT_TRUE(wait_until([this] { return ended.load(); }));
    EXPECT_FALSE(failed);
  }

  // n is the total since start(), not the number of further jobs. The comparison is >= so that a
  // wait that begins late still succeeds.
  bool wait_jobs(int n) {
    return wait_until([&] { return jobs_ended.load() >= n; });
  }

  // Starts the controller and runs three checks, each after an automatic choice: the first
  // reached its server through `first`'s addresses, the next through `second`'s, the last
  // through none.
  void check_with_changing_pins(const http::AddressPin& first, const http::AddressPin& second) {
    // Set before start(), because the first automatic choice runs while the controller starts.
    fakes.choice.pins = {first};
    start();
    send(WorkerCommand::StartCheck{false});
    ASSERT_TRUE(wait_jobs(1));
    // Changed between jobs, as wait_jobs has just returned. The empty address in the next command
    // asks for a new automatic choice, which brings these pins, and its true asks for a check
    // afterwards.
    fakes.choice.pins = {second};
    send(WorkerCommand::SetUpdateServer{"", true});
    ASSERT_TRUE(wait_jobs(2));
    fakes.choice.pins = {};
    send(WorkerCommand::SetUpdateServer{"", true});
    ASSERT_TRUE(wait_jobs(3));
  }

  const std::vector<std::string>& lines() { return events->lines(); }
  size_t count(const std::string& line) { return events->count(line); }
  // Compares the opening of the JSON line, so events of one kind are counted whatever their other
  // fields hold. The closing quote in the prefix keeps a longer name that begins the same way from
  // matching.
  size_t count_event(std::string_view name) {
    const auto& all = lines();
    const std::string prefix = "{\"event\":\"" + std::string(name) + "\"";
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](auto& l) { return l.starts_with(prefix); }));
  }
  // Reads the file below the APPDATA folder of settings_env. The test of a refused address expects
  // empty text here, as nothing was saved.
  std::string settings_file() {
    return testing::read_file(dir / "roaming" / "KorvexLauncher" / "launcher_settings.toml");
  }

  // Declared first and so destroyed last, after cwd and the runtime that work inside it.
  testing::TempDir dir;
  testing::ScopedCurrentDir cwd{dir.path()};  // "panic.txt" of a failing job lands here
  FakeSteps fakes;                            // outlives the runtime: jobs call into it
  // Points the per-user folders below dir, so that saves land where settings_file() looks. A test
  // that needs saving to fail replaces it with an empty map.
  platform::EnvLookup settings_env = testing::env_from({{"APPDATA", (dir / "roaming").string()},
                                                        {"LOCALAPPDATA", (dir / "local").string()},
                                                        {"HOME", dir.path().string()}});
  Config config = default_config();
  LauncherSettings initial{4, true, "ru", ""};
  std::vector<std::string> allowed = {"https://a.example", "https://b.example"};
  std::vector<UpdateMirrorEntry> servers = {{"Сервер A", "https://a.example"}, {"Сервер B", "https://b.example"}};
  bool preview = false;
  std::chrono::milliseconds grace{2000};
  unsigned workers = 2;                        // threads of the runtime
  std::vector<WorkerCommand::Variant> queued;  // commands waiting in the channel before the controller starts

  // Empty until start(), so that a test can change the number of workers first.
  std::optional<Runtime> runtime;
  SharedSettingsPtr settings;
  std::optional<testing::EventCollector> events;
  WorkerCommandSender commands;
  std::atomic<bool> ended{false};
  std::atomic<bool> failed{false};
  std::atomic<int> jobs_ended{0};
};

// ---- start ----

TEST_F(Controller, SavedManualChoiceWithATrailingSlashStandsWithoutProbing) {
  initial.preferred_update_server_url = "https://a.example/";
  start();
  ASSERT_TRUE(events->wait_for(mirror_state("https://a.example", "https://a.example/")));
  EXPECT_EQ(lines().front(),
            ui_event_json(UiEvent::SourceReady{0, update_source_label("ru", "https://a.example", servers)}));
  EXPECT_EQ(fakes.select_calls, 0);
  EXPECT_EQ(fakes.self_update_calls, 1);
  exit_and_wait();
}

TEST_F(Controller, SavedAddressNoLongerListedRunsTheAutomaticChoiceAndStays) {
  initial.preferred_update_server_url = "https://gone.example";
  start();
  // The first choice is stored as the choice returned it.
  ASSERT_TRUE(events->wait_for(mirror_state("https://auto.example/", "https://gone.example")));
  EXPECT_EQ(fakes.select_calls, 1);
  EXPECT_EQ(fakes.self_update_calls, 1);
  EXPECT_EQ(settings->snapshot().preferred_update_server_url, "https://gone.example");
  exit_and_wait();
}

TEST_F(Controller, SelfUpdateCheckAndFirstServerChoiceRunTogether) {
  fakes.start_steps_meet = true;
  start();
  ASSERT_TRUE(events->wait_for(mirror_state("https://auto.example/", "")));
  EXPECT_EQ(fakes.start_steps_met, 2) << "each of the two saw the other one running";
  EXPECT_EQ(fakes.self_update_calls, 1);
  EXPECT_EQ(fakes.select_calls, 1);
  // The window hears of the active server only once both have finished.
  EXPECT_EQ(lines().back(), mirror_state("https://auto.example/", ""));
  exit_and_wait();
}

// ---- one job at a time ----

TEST_F(Controller, SecondCheckWhileOneRunsOnlyGetsTheNote) {
  // Holds the first check at its fetch until released is set, so that the second one is sure to
  // find a job running.
  fakes.fetch_mode = FakeSteps::FetchMode::WaitForCancel;
  testing::LogCapture log({logging::kLauncher});
  start();
  send(WorkerCommand::StartCheck{false});
  send(WorkerCommand::StartCheck{true});
  ASSERT_TRUE(events->wait_for(kRunningNote));
  fakes.released = true;
  ASSERT_TRUE(wait_jobs(1));
  EXPECT_EQ(fakes.fetch_calls, 1);
  EXPECT_EQ(count(kUpdateRunningLine), 1U);
  // The running check asked for false and the refused one for true, so this shows that the refused
  // request did not alter the job under way.
  EXPECT_FALSE(fakes.last_full_scan);
  exit_and_wait();
  // Both requests are logged when they arrive, the refused one included.
  auto messages = log.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Пользователь запросил проверку файлов (full_scan=false)"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Пользователь запросил проверку файлов (full_scan=true)"),
            messages.end());
}

TEST_F(Controller, PlayAndRerunWhileAJobRunsOnlyGetTheNote) {
  fakes.fetch_mode = FakeSteps::FetchMode::WaitForCancel;
  start();
  send(WorkerCommand::StartCheck{false});
  ASSERT_TRUE(wait_until([&] { return fakes.fetch_waiting.load(); }));
  send(WorkerCommand::StartGame{});
  send(WorkerCommand::SetUpdateServer{"https://b.example", true});
  ASSERT_TRUE(events->wait_for(kRunningNote, 2));
  const auto& all = lines();
  // The pick takes effect although its rerun is refused: the new active server is reported first,
  // and the note about the running job is the very next line. The earlier note belongs to Play.
  auto state = std::find(all.begin(), all.end(), mirror_state("https://b.example", "https://b.example"));
  ASSERT_NE(state, all.end());
  EXPECT_EQ(*(state + 1), kRunningNote);
  fakes.released = true;
  ASSERT_TRUE(wait_jobs(1));
  EXPECT_EQ(fakes.fetch_calls, 1);
  EXPECT_EQ(fakes.launch_calls, 0);
  EXPECT_EQ(count(kUpdateRunningLine), 1U);
  exit_and_wait();
}

// ---- files_verified ----

TEST_F(Controller, PlayAfterASuccessfulPlayStartsTheGameWithoutACheck) {
  start();
  send(WorkerCommand::StartGame{});
  ASSERT_TRUE(wait_jobs(1));
  send(WorkerCommand::StartGame{});
  ASSERT_TRUE(events->wait_for(log_line("fake: launch"), 2));
  EXPECT_EQ(count(log_line(tr("ru", "launcherPlaySkipRecheckLog"))), 1U);
  EXPECT_EQ(count(kUpdateRunningLine), 1U);
  // Two launches but one fetch: the first Play checked and then launched, the second went straight
  // to the game.
  EXPECT_EQ(fakes.fetch_calls, 1);
  EXPECT_EQ(fakes.launch_calls, 2);
  exit_and_wait();
}

TEST_F(Controller, PlayAfterACheckButtonRunStillChecks) {
  start();
  send(WorkerCommand::StartCheck{false});
  ASSERT_TRUE(wait_jobs(1));
  send(WorkerCommand::StartGame{});
  ASSERT_TRUE(wait_jobs(2));
  // One fetch for the check button and one for Play, so a finished check does not spare Play its
  // own.
  EXPECT_EQ(fakes.fetch_calls, 2);
  EXPECT_EQ(fakes.launch_calls, 1);
  EXPECT_EQ(count(kUpdateRunningLine), 2U);
  exit_and_wait();
}

TEST_F(Controller, ACheckAfterPlayClearsTheVerifiedFlagEvenWhenItFails) {
  start();
  send(WorkerCommand::StartGame{});
  ASSERT_TRUE(wait_jobs(1));
  // The error is left in place for the Play that follows. What counts there is that Play fetches
  // at all: three fetches in total and no line about a skipped check.
  fakes.manifest = make_error("Нет места на диске");  // no job runs now
  send(WorkerCommand::StartCheck{true});
  ASSERT_TRUE(wait_jobs(2));
  EXPECT_EQ(count(error_line("Нет места на диске")), 1U);
  send(WorkerCommand::StartGame{});
  ASSERT_TRUE(wait_jobs(3));
  EXPECT_EQ(fakes.fetch_calls, 3);
  EXPECT_EQ(count(log_line(tr("ru", "launcherPlaySkipRecheckLog"))), 0U);
  EXPECT_EQ(count(kUpdateRunningLine), 3U);
  exit_and_wait();
}

// ---- update server ----

TEST_F(Controller, BlankAddressWithRerunGoesBackToTheAutomaticChoiceAndChecks) {
  initial.preferred_update_server_url = "https://a.example";
  start();
  // A space, a tab and a no-break space are trimmed to nothing, which selects the automatic
  // choice. The valid saved address had kept the start from choosing, so the single select call
  // expected below comes from this command.
  send(WorkerCommand::SetUpdateServer{" \t\u00a0", true});
  ASSERT_TRUE(wait_jobs(1));
  EXPECT_EQ(fakes.select_calls, 1);
  EXPECT_EQ(settings->snapshot().preferred_update_server_url, "");
  EXPECT_NE(settings_file().find("preferred_update_server_url = \"\"\n"), std::string::npos) << settings_file();
  const auto& all = lines();
  auto note = std::find(all.begin(), all.end(), log_line("Источник обновлений: автоматический выбор."));
  ASSERT_NE(note, all.end());
  // Keeps note + 1 and note + 2 inside the list: three lines are needed, the note itself and the
  // two after it.
  ASSERT_GE(all.end() - note, 3);
  EXPECT_EQ(*(note + 1), mirror_state("https://auto.example", ""));  // stored trimmed of its '/'
  EXPECT_EQ(*(note + 2), kUpdateRunningLine);
  EXPECT_FALSE(fakes.last_full_scan);
  EXPECT_EQ(fakes.launch_calls, 0);
  exit_and_wait();
}

TEST_F(Controller, AddressesOfTheAutomaticChoiceArePinnedInTheUpdateClient) {
  // The first choice reached its server through a resolver over HTTPS; a later choice through others.
  const http::AddressPin first{"auto.example", 443, {"192.0.2.1"}};
  const http::AddressPin second{"auto.example", 443, {"192.0.2.7", "192.0.2.8"}};
  // An ASSERT that fails inside the helper returns from the helper alone; this wrapper ends the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(check_with_changing_pins(first, second));
  using Pins = std::vector<http::AddressPin>;
  // One entry for each fetch. The last is empty because the third choice gave no pins, so those of
  // the second must not linger in the client.
  EXPECT_EQ(fakes.fetched_pins(), (std::vector<Pins>{{first}, {second}, {}}));
  exit_and_wait();
}

// The update client is rebuilt when a later choice pinned other addresses; a refused proxy was
// reported when the client was first built, and a rebuild does not say it again.
TEST_F(Controller, RefusedProxyIsReportedOnceAcrossRebuildsOfTheUpdateClient) {
  // A proxy address the client refuses, which produces the message counted below.
  config.network.proxy = "ftp://proxy.example:21";
  const http::AddressPin first{"auto.example", 443, {"192.0.2.1"}};
  const http::AddressPin second{"auto.example", 443, {"192.0.2.7"}};
  ASSERT_NO_FATAL_FAILURE(check_with_changing_pins(first, second));
  using Pins = std::vector<http::AddressPin>;
  ASSERT_EQ(fakes.fetched_pins(), (std::vector<Pins>{{first}, {second}, {}}));  // two rebuilds
  EXPECT_EQ(count(log_line(std::string(http::kInvalidProxyMessage))), 1u);
  exit_and_wait();
}

TEST_F(Controller, AcceptedManualPickIsSavedAndActiveWithoutSourceReady) {
  start();
  send(WorkerCommand::SetUpdateServer{" https://b.example// ", false});
  ASSERT_TRUE(events->wait_for(mirror_state("https://b.example", "https://b.example")));
  EXPECT_EQ(count(log_line("Источник обновлений сохранён (ручной выбор VPS).")), 1U);
  EXPECT_EQ(count_event("SourceReady"), 1U);  // only the one of the start
  EXPECT_EQ(count(kUpdateRunningLine), 0U);
  EXPECT_EQ(settings->snapshot().preferred_update_server_url, "https://b.example");
  EXPECT_NE(settings_file().find("preferred_update_server_url = \"https://b.example\"\n"), std::string::npos);
  exit_and_wait();
  // Read after the controller has ended, when no further command can start a fetch.
  EXPECT_EQ(fakes.fetch_calls, 0);
}

TEST_F(Controller, AddressOutsideTheListIsRefusedAndChangesNothing) {
  start();
  send(WorkerCommand::SetUpdateServer{"https://evil.example", true});
  ASSERT_TRUE(events->wait_for(log_line("Этот URL недоступен для ручного выбора (нет в списке VPS).")));
  // Ends the controller before counting, so that lines sent after the refusal would be counted
  // too. The one MirrorState left is that of the start, and the true of the refused command starts
  // no check.
  exit_and_wait();
  EXPECT_EQ(count_event("MirrorState"), 1U);
  EXPECT_EQ(count(kUpdateRunningLine), 0U);
  EXPECT_EQ(fakes.fetch_calls, 0);
  EXPECT_EQ(settings->snapshot().preferred_update_server_url, "");
  EXPECT_EQ(settings_file(), "");
}

TEST_F(Controller, FailedSaveStillChangesTheActiveServerAndKeepsTheOldPreference) {
  settings_env = testing::env_from({});  // no per-user folder: every save fails
  initial.preferred_update_server_url = "https://gone.example";
  start();
  send(WorkerCommand::SetUpdateServer{"https://b.example", false});
  ASSERT_TRUE(events->wait_for(mirror_state("https://b.example", "https://gone.example")));
  // A failed save leaves the value in memory as it was, too, so the saved choice stays in force as
  // the preference while another server is active.
  EXPECT_EQ(settings->snapshot().preferred_update_server_url, "https://gone.example");
  exit_and_wait();
}

// ---- cancellation ----

TEST_F(Controller, CancelWithoutAJobIsShownAndTheNextJobStartsClear) {
  start();
  send(WorkerCommand::Cancel{});
  ASSERT_TRUE(events->wait_for(kCancelling));
  fakes.fetch_mode = FakeSteps::FetchMode::WaitForCancel;
  fakes.released = true;  // would report a cancellation if the flag were still set
  send(WorkerCommand::StartCheck{false});
  ASSERT_TRUE(wait_jobs(1));
  EXPECT_EQ(count(kDoneLine), 1U);
  EXPECT_EQ(count(kCancelledLine), 0U);
  exit_and_wait();
}

// With one worker thread and both commands already waiting, the controller handles the Cancel
// before the job's task has run at all: the job still sees it.
TEST_F(Controller, CancelRightAfterStartCheckCancelsThatJob) {
  fakes.fetch_mode = FakeSteps::FetchMode::WaitForCancel;
  workers = 1;
  queued = {WorkerCommand::StartCheck{false}, WorkerCommand::Cancel{}};
  start();
  ASSERT_TRUE(wait_jobs(1));
  EXPECT_EQ(count(kCancelledLine), 1U);
  EXPECT_EQ(count(kDoneLine), 0U);
  // And again while the controller is already serving.
  send(WorkerCommand::StartCheck{false});
  send(WorkerCommand::Cancel{});
  ASSERT_TRUE(wait_jobs(2));
  EXPECT_EQ(count(kCancelledLine), 2U);
  EXPECT_EQ(count(kDoneLine), 0U);
  exit_and_wait();
}

// ---- the end of a job ----

// A cancelled download leaves an install round that still flushes its file (a slow disk). The job
// ends with its answer, so a check right after it starts a new job; that job removes stale partial
// downloads only once the round has put its file in place, so it never takes away a temporary name
// that the round will still rename.
TEST_F(Controller, ACheckRightAfterACancelledDownloadStartsAJobThatCleansUpAfterTheRound) {
  using namespace std::chrono_literals;
  const std::filesystem::path game = dir / "game";
  config.game.game_path = game.string();
  // Stands in for the slow disk: the round stays at its flush until the test opens the gate.
  testing::Gate disk;
  InstallRoundSteps round_steps;
  round_steps.flush_file = [&disk](const std::filesystem::path&) {
    disk.wait();
    return Status{};
  };
  asio::thread_pool round_pool(1);
  auto rounds = std::make_shared<InstallRounds>(round_pool, round_steps, InstallRoundSettings{InstallFlush::OneByOne});
  // Runs the install coroutine apart from the controller's runtime, so the end of the job does not
  // take the round with it.
  asio::io_context side;
  // Keeps run() from returning before the first job has spawned the install, as the context starts
  // without work.
  auto side_work = asio::make_work_guard(side);
  std::thread side_thread([&side] { side.run(); });
  // Declared last so that it is destroyed first, also when a failed ASSERT leaves the test early.
  // Opening the gate frees the round, without which the destructor of round_pool would wait for a
  // task stuck there. Dropping the work guard lets run() return, and the join is needed because
  // destroying a joinable std::thread terminates the process.
  struct Release {
    testing::Gate& disk;
    asio::executor_work_guard<asio::io_context::executor_type>& work;
    std::thread& thread;
    ~Release() {
      disk.open();
      work.reset();
      thread.join();
    }
  } release{disk, side_work, side_thread};

  // The download made the file and its round took it.
  fakes.on_download = [&](UpdateContext& context) {
    testing::write_file(game / "a.bin.download", "new a");
    asio::co_spawn(side, rounds->install(InstallRequest{game / "a.bin.download", game / "a.bin"}), asio::detached);
    // Without this wait the download could return before the round has begun, and the second job
    // might find nothing to wait for.
    EXPECT_TRUE(wait_until([&] { return !rounds->idle(); }));
    // Hands the unfinished round on beyond this job, so that the next job knows to wait for it
    // before its cleanup.
    context.unsettled_work.add(rounds);
  };
  FileEntry a;
  a.path = "a.bin";
  fakes.to_download = std::vector<FileEntry>{a};
  // The download answers as a cancelled one does, so the test needs no Cancel command and no exact
  // timing.
  fakes.download_result = make_error(cancelled_message());
  start();
  send(WorkerCommand::StartCheck{false});
  ASSERT_TRUE(events->wait_for(kCancelledLine));
  // The gate is still shut, so a job that waited for its own round would not be counted here.
  ASSERT_TRUE(wait_jobs(1)) << "the job outlived its answer";

  // The second job has nothing to download, so the a.bin found at the end can only come from the
  // first job's round.
  fakes.to_download = std::vector<FileEntry>{};
  send(WorkerCommand::StartCheck{false});
  ASSERT_TRUE(events->wait_for(kUpdateRunningLine, 2));
  EXPECT_EQ(count(kRunningNote), 0U);
  // While the round holds its file the new job neither cleans up nor goes on.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(std::filesystem::exists(game / "a.bin.download"));
  // Still the fetch of the first job: the second has shown its running line but waits before it
  // fetches.
  EXPECT_EQ(fakes.fetch_calls, 1);
  disk.open();
  ASSERT_TRUE(wait_jobs(2));
  EXPECT_EQ(fakes.fetch_calls, 2);
  EXPECT_EQ(count(kDoneLine), 1U);
  EXPECT_EQ(testing::read_file(game / "a.bin"), "new a");
  EXPECT_FALSE(std::filesystem::exists(game / "a.bin.download"));
  // A count of 1 would mean that the cleanup took a.bin.download before the round had renamed it.
  EXPECT_EQ(count(log_line("Удалены старые временные файлы: 1")), 0U);
  exit_and_wait();
}

// ---- abnormal end and exit ----

TEST_F(Controller, AJobThatThrowsSendsAnErrorAndIsReported) {
  fakes.fetch_mode = FakeSteps::FetchMode::Throw;
  start();
  send(WorkerCommand::StartCheck{false});
  ASSERT_TRUE(wait_jobs(1));
  EXPECT_EQ(count(error_line("сбой задачи")), 1U);
  // Just the end of the report is compared; the text before the message is left open.
  const std::string panic = testing::read_file(dir / "panic.txt");
  EXPECT_TRUE(panic.ends_with("\nсбой задачи")) << panic;
  // The next command finds the job ended and runs a new one.
  fakes.fetch_mode = FakeSteps::FetchMode::Immediate;
  send(WorkerCommand::StartCheck{false});
  ASSERT_TRUE(wait_jobs(2));
  EXPECT_EQ(count(kDoneLine), 1U);
  exit_and_wait();
}

// A server choice that fails outright ends the controller (its own failure is reported where the
// controller was started); the self-update check it ran beside is cancelled with it, and that
// cancellation is no crash of its own.
TEST_F(Controller, FailedServerChoiceDoesNotReportTheCancelledSelfUpdateCheck) {
  // Keeps the self-update check pending, so it is still running when the server choice throws and
  // has to be cancelled.
  fakes.self_update_holds = true;
  fakes.select_throw_text = "Не удалось создать HTTP-клиент";
  start();
  // exit_and_wait() does not fit here: the controller ends without an Exit, and that helper
  // expects failed to be false.
  ASSERT_TRUE(wait_until([this] { return ended.load(); }));
  EXPECT_TRUE(failed);
  EXPECT_FALSE(std::filesystem::exists(dir / "panic.txt")) << testing::read_file(dir / "panic.txt");
}

// start() overwrites exit_grace, so the default is checked on untouched options.
TEST(ControllerOptionsDefaults, ExitWaitsTwoSecondsForTheJob) {
  EXPECT_EQ(ControllerOptions{}.exit_grace, std::chrono::seconds(2));
}

TEST_F(Controller, ExitGivesAReactingJobItsGraceWithoutAWarning) {
  fakes.fetch_mode = FakeSteps::FetchMode::WaitForCancel;
  // The grace is an upper limit, not a fixed delay. It is as long as the time wait_until allows,
  // so a controller that sat out the whole grace would risk failing exit_and_wait().
  grace = std::chrono::seconds(20);
  testing::LogCapture log({logging::kLauncher});
  start();
  send(WorkerCommand::StartCheck{false});
  ASSERT_TRUE(wait_until([&] { return fakes.fetch_waiting.load(); }));
  exit_and_wait();
  // Read without a further wait: the controller must not end before a job that reacts within the
  // grace has ended.
  EXPECT_EQ(jobs_ended, 1);
  EXPECT_EQ(count(kCancelledLine), 1U);
  auto messages = log.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Пользователь завершил работу апдейтера"), messages.end());
  EXPECT_EQ(std::find(messages.begin(), messages.end(), "Задача обновления не завершилась вовремя, выполняем abort"),
            messages.end());
}

TEST_F(Controller, ExitAbortsAJobThatOutlivesTheGrace) {
  // The job does not react to cancellation, so Exit has to run through the 200 ms and then abort
  // it.
  fakes.fetch_mode = FakeSteps::FetchMode::IgnoreCancel;
  grace = std::chrono::milliseconds(200);
  testing::LogCapture log({logging::kLauncher});
  start();
  send(WorkerCommand::StartCheck{false});
  ASSERT_TRUE(wait_until([&] { return fakes.fetch_waiting.load(); }));
  exit_and_wait();
  auto records = log.records();
  auto warning = std::find_if(records.begin(), records.end(), [](const testing::LogRecord& r) {
    return r.message == "Задача обновления не завершилась вовремя, выполняем abort";
  });
  ASSERT_NE(warning, records.end());
  EXPECT_EQ(warning->level, spdlog::level::warn);
  // The aborted task ends at its current wait, without a final event.
  ASSERT_TRUE(wait_jobs(1));
  EXPECT_EQ(fakes.fetch_frames, 0);
  EXPECT_EQ(count(kCancelledLine) + count(kDoneLine) + count_event("Error"), 0U);
  // Exit first asks the job to cancel, which sends this line. It stays the last one because the
  // aborted job adds nothing.
  EXPECT_EQ(lines().back(), kCancelling);
}

TEST_F(Controller, ClosedChannelEndsTheControllerAndLeavesTheJobRunning) {
  fakes.fetch_mode = FakeSteps::FetchMode::IgnoreCancel;
  start();
  send(WorkerCommand::StartCheck{false});
  ASSERT_TRUE(wait_until([&] { return fakes.fetch_waiting.load(); }));
  // Closing the channel without an Exit ends the controller but cancels nothing. The job is still
  // held afterwards, with jobs_ended at 0, and ends with its normal done line once it is released.
  commands.reset();
  ASSERT_TRUE(wait_until([this] { return ended.load(); }));
  EXPECT_EQ(jobs_ended, 0);
  fakes.released = true;
  ASSERT_TRUE(wait_jobs(1));
  EXPECT_EQ(count(kDoneLine), 1U);
  EXPECT_EQ(count(kCancelling), 0U);
}

// ---- preview ----

TEST_F(Controller, PreviewOnlyAnswersWithNotes) {
  preview = true;
  testing::LogCapture log({logging::kLauncher});
  start();
  send(WorkerCommand::StartGame{});
  send(WorkerCommand::StartCheck{false});
  send(WorkerCommand::StartCheck{true});
  // The address is in the list, so the refusal comes from the preview and not from the address
  // check.
  send(WorkerCommand::SetUpdateServer{"https://a.example", true});
  send(WorkerCommand::Cancel{});
  exit_and_wait();
  // Two lines come from the start, then one each from Play, the two checks and the server pick.
  // The Cancel adds none, which makes six lines for five commands.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         status_line("Предпросмотр: только интерфейс"),
                         log_line("Режим предпросмотра — без сети и загрузок. «Полная проверка» и «Играть» отключены."),
                         log_line("Предпросмотр: запуск клиента отключён."),
                         log_line("Предпросмотр: «Полная проверка» недоступна."),
                         log_line("Предпросмотр: «Полная проверка» недоступна."),
                         log_line("Предпросмотр: смена сервера обновлений недоступна."),
                     }));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Выход из предпросмотра"}));
  // Counts cannot be negative, so a sum of zero covers all three steps.
  EXPECT_EQ(fakes.select_calls + fakes.self_update_calls + fakes.fetch_calls, 0);
}

}  // namespace
}  // namespace launcher
