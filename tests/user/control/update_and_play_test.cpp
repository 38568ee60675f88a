/*
 * Runs update_and_play to its end on an io_context of the test thread, with FakeSteps standing in
 * for the engine, and compares the events it sends as JSON text. Each test first changes the
 * fixture's config, servers or fakes, then calls run(), which copies them into the job's inputs
 * and returns the event lines. The shared verified flag and the fakes' call counters show what
 * else the job did. The last test calls job_failure_event directly, without a job.
 */
#include "user/control/update_and_play.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "support/fake_controller_steps.hpp"
#include "support/process_runner.hpp"
#include "user/channels/ui_event_json.hpp"

namespace launcher {
namespace {

using testing::FakeSteps;

std::string line(UiEvent e) { return ui_event_json(e); }

// Sets the path alone; the other fields keep their defaults.
FileEntry file_entry(const char* path) {
  FileEntry e;
  e.path = path;
  return e;
}

// Two entries are the least with which a server failure becomes a MirrorError; with kOneServer the
// same text gives a plain Error.
const std::vector<UpdateMirrorEntry> kTwoServers = {{"Основной", "https://a.example"},
                                                    {"Запасной", "https://b.example"}};
const std::vector<UpdateMirrorEntry> kOneServer = {{"Основной", "https://a.example"}};

// One job run on an io_context of the test thread, with fake engine steps.
class UpdateJob : public ::testing::Test {
 protected:
  // The context gets its copy of the config here, so a test that edits config later changes only
  // what run() passes in the inputs. The game folder is created because the job's cleanup walks it
  // before the run.
  UpdateJob() {
    game = dir / "game";
    std::filesystem::create_directories(game);
    config = default_config();
    config.game.game_path = game.string();
    context->window = channel.first;
    context->config = config;
  }

  // co_spawn only queues the job; io.run() drives it and returns once it has finished, so the
  // events are read after the last one was sent. A test may call this more than once, because the
  // inputs are built anew from the fixture each time.
  std::vector<std::string> run(bool full_scan, bool play_requested) {
    asio::io_context io;
    UpdateJobInputs inputs{
        .context = context,
        .config = config,
        .window = channel.first,
        .update_servers = std::make_shared<const std::vector<UpdateMirrorEntry>>(servers),
        .files_verified = verified,
        .full_scan = full_scan,
        .play_requested = play_requested,
    };
    // An exception that leaves the coroutine reaches the completion handler, not the caller. It is
    // stored here and rethrown after io.run(), so that the test fails instead of passing with a
    // short event list.
    std::exception_ptr failure;
    asio::co_spawn(io, update_and_play(std::move(inputs), fakes.steps()),
                   [&failure](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    std::vector<std::string> lines;
    for (const UiEvent& e : channel.second.drain()) lines.push_back(ui_event_json(e));
    return lines;
  }

  testing::TempDir dir;
  std::filesystem::path game;
  Config config;
  // One server by default, so failures end in a plain Error unless a test assigns kTwoServers.
  std::vector<UpdateMirrorEntry> servers = kOneServer;
  FakeSteps fakes;
  std::pair<UiEventSender, UiEventReceiver> channel = make_ui_event_channel();
  UpdateContextPtr context = std::make_shared<UpdateContext>();
  std::shared_ptr<std::atomic<bool>> verified = std::make_shared<std::atomic<bool>>(false);
};

const std::string kStart0 = line(UiEvent::Progress{0, 0});
const std::string kLabels = line(UiEvent::Labels{"", "", ""});
const std::string kCheck = line(UiEvent::Status{"fake: check"});
const std::string kUpToDate = line(UiEvent::Status{"__qvi18n:launcherClientUpToDate"});
const std::string kFull = line(UiEvent::Progress{100, 100});
const std::string kDone = line(UiEvent::Done{});
const std::string kLaunch = line(UiEvent::Log{"fake: launch"});

// With nothing to download the job itself goes from the up-to-date status to full progress and
// Done, and only then launches. The verified flag is set because Play was requested and the run
// succeeded.
TEST_F(UpdateJob, UpToDateWithPlayReportsDoneMarksVerifiedAndStartsTheGame) {
  auto lines = run(false, true);
  EXPECT_EQ(lines, (std::vector<std::string>{kStart0, kLabels, kCheck, kUpToDate, kFull, kDone, kLaunch}));
  EXPECT_TRUE(verified->load());
  EXPECT_EQ(fakes.launch_calls, 1);
  EXPECT_EQ(fakes.download_calls, 0);
  EXPECT_FALSE(fakes.last_full_scan);
}

// The verified flag follows play_requested, not the launch: here the game starts through
// auto_start_game, even after a full scan, and the flag stays false.
TEST_F(UpdateJob, AutoStartAfterACheckStartsTheGameWithoutMarkingVerified) {
  config.game.auto_start_game = true;
  auto lines = run(true, false);
  EXPECT_EQ(lines.back(), kLaunch);
  EXPECT_EQ(fakes.launch_calls, 1);
  EXPECT_FALSE(verified->load());
  EXPECT_TRUE(fakes.last_full_scan);
}

TEST_F(UpdateJob, ACheckWithoutAutoStartDoesNotStartTheGame) {
  auto lines = run(false, false);
  EXPECT_EQ(lines.back(), kDone);
  EXPECT_EQ(fakes.launch_calls, 0);
  EXPECT_FALSE(verified->load());
}

// Unlike the up-to-date run, kUpToDate is missing from the list, while the launch and the verified
// flag still follow a successful download.
TEST_F(UpdateJob, FilesToFetchGoToTheDownloadStepWhichReportsTheEnd) {
  fakes.to_download = std::vector<FileEntry>{file_entry("a.bin")};
  auto lines = run(false, true);
  EXPECT_EQ(lines, (std::vector<std::string>{kStart0, kLabels, kCheck, kFull, kDone, kLaunch}));
  EXPECT_EQ(fakes.download_calls, 1);
  EXPECT_TRUE(verified->load());
}

// The note stands at index 2, after the start progress and the empty labels; the size assertion
// keeps the indexing below in range.
TEST_F(UpdateJob, MandatoryUpdateNoteComesBeforeTheCheck) {
  Manifest m;
  m.mandatory_update = true;
  fakes.manifest = m;
  auto lines = run(false, false);
  ASSERT_GE(lines.size(), 4U);
  EXPECT_EQ(lines[2], line(UiEvent::Log{"__qvi18n:launcherMandatoryUpdate"}));
  EXPECT_EQ(lines[3], kCheck);
}

// A failure at any step sends one final event and never starts the game, whatever Play or the
// automatic start say.
TEST_F(UpdateJob, AFailedStepEndsTheRunWithoutStartingTheGame) {
  // Automatic start and Play are both on, so a successful run would launch; zero launches can
  // therefore only come from the failure.
  config.game.auto_start_game = true;
  struct Case {
    const char* name;
    std::function<void(FakeSteps&)> fail;
    // The expected call counts show where the run stopped: a failed fetch gives 0 and 0, a failed
    // check 1 and 0, a failed download 1 and 1.
    int checks;
    int downloads;
  };
  const Case cases[] = {
      {"fetch", [](FakeSteps& f) { f.manifest = make_error("сбой шага"); }, 0, 0},
      {"check", [](FakeSteps& f) { f.to_download = make_error("сбой шага"); }, 1, 0},
      {"download",
       [](FakeSteps& f) {
         f.to_download = std::vector<FileEntry>{file_entry("a.bin")};
         f.download_result = make_error("сбой шага");
       },
       1, 1},
  };
  // All cases share one set of fakes, so results and counters are reset before each failure is
  // set. launch_calls and verified are not reset, as they must stay untouched across all the
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.manifest = Manifest{};
    fakes.to_download = std::vector<FileEntry>{};
    fakes.download_result = Status{};
    fakes.check_calls = 0;
    fakes.download_calls = 0;
    c.fail(fakes);
    auto lines = run(false, true);
    EXPECT_EQ(lines.back(), line(UiEvent::Error{"сбой шага"}));
    EXPECT_EQ(fakes.check_calls, c.checks);
    EXPECT_EQ(fakes.download_calls, c.downloads);
    EXPECT_EQ(fakes.launch_calls, 0);
    EXPECT_FALSE(verified->load());
  }
}

TEST_F(UpdateJob, AServerFailureOffersTheServersWhenTwoAreListed) {
  servers = kTwoServers;
  fakes.manifest = make_error("Ошибка загрузки манифеста: HTTP 503");
  auto lines = run(false, false);
  EXPECT_EQ(lines.back(), line(UiEvent::MirrorError{"Ошибка загрузки манифеста: HTTP 503", kTwoServers}));
}

// Cancellation wins over the list of two servers. Comparing the whole list also shows that an
// empty game folder yields no cleanup line.
TEST_F(UpdateJob, CancellationAndNoCleanupEvents) {
  servers = kTwoServers;
  fakes.manifest = make_error(cancelled_message());
  auto lines = run(false, false);
  EXPECT_EQ(lines, (std::vector<std::string>{kStart0, kLabels, line(UiEvent::Cancelled{})}));
}

TEST_F(UpdateJob, JobDoesNotClearTheCancelFlag) {
  // The controller clears the flag as it starts a job; a Cancel handled after that start must stay.
  context->cancel_requested = true;
  fakes.fetch_mode = FakeSteps::FetchMode::WaitForCancel;
  auto lines = run(false, false);
  EXPECT_EQ(lines.back(), line(UiEvent::Cancelled{}));
  EXPECT_TRUE(context->cancelled());
}

TEST_F(UpdateJob, MissingGameFolderSkipsTheCleanupSilently) {
  config.game.game_path = (dir / "missing").string();
  auto lines = run(false, false);
  EXPECT_EQ(lines, (std::vector<std::string>{kStart0, kLabels, kCheck, kUpToDate, kFull, kDone}));
}

// One file has the .download suffix and the other, in a subfolder, .download.zst, which makes the
// count 2. The line comes ahead of the start progress.
TEST_F(UpdateJob, StalePartialsAreRemovedAndCountedBeforeTheRun) {
  testing::write_file(game / "a.bin.download", "x");
  testing::write_file(game / "sub" / "b.bin.download.zst", "y");
  auto lines = run(false, false);
  ASSERT_GE(lines.size(), 1U);
  EXPECT_EQ(lines[0], line(UiEvent::Log{"Удалены старые временные файлы: 2"}));
  EXPECT_EQ(lines[1], kStart0);
  EXPECT_FALSE(std::filesystem::exists(game / "a.bin.download"));
  EXPECT_FALSE(std::filesystem::exists(game / "sub" / "b.bin.download.zst"));
}

// The classification of a failure text: cancellation first, then the server markers (only with
// two or more servers listed), else a plain error; the text is never changed.
TEST(JobFailureEvent, ClassifiesTheErrorText) {
  struct Case {
    std::string text;
    const std::vector<UpdateMirrorEntry>* servers;
    const char* kind;
  };
  const std::vector<UpdateMirrorEntry> none;
  // The cancellation text may stand anywhere in the message but must match in case: the
  // all-capitals form is a plain Error. Server markers ignore case, so "Timeout" matches
  // "timeout".
  const Case cases[] = {
      {"Ошибка загрузки манифеста: сеть недоступна", &kTwoServers, "MirrorError"},
      {"Ошибка загрузки манифеста: сеть недоступна", &kOneServer, "Error"},
      {"Ошибка загрузки манифеста: сеть недоступна", &none, "Error"},
      {"Сервер ответил HTTP 404 Not Found", &kTwoServers, "MirrorError"},
      {"operation Timeout after 3000 ms", &kTwoServers, "MirrorError"},
      {"Операция отменена", &kTwoServers, "Cancelled"},
      {"Скачивание a.bin: Операция отменена", &kOneServer, "Cancelled"},
      {"ОПЕРАЦИЯ ОТМЕНЕНА", &kTwoServers, "Error"},
      {"Нет места на диске", &kTwoServers, "Error"},
      {"  пробелы по краям  \n", &kOneServer, "Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    UiEvent e = job_failure_event(c.text, *c.servers);
    // The kind is checked first because the blocks below are skipped for other kinds, and would
    // pass unnoticed if the wrong event came back.
    EXPECT_EQ(ui_event_name(e), c.kind);
    if (auto* err = e.get_if<UiEvent::Error>()) {
      EXPECT_EQ(err->text, c.text);
    }
    if (auto* mirror = e.get_if<UiEvent::MirrorError>()) {
      EXPECT_EQ(mirror->error, c.text);
      EXPECT_EQ(mirror->mirrors, *c.servers);
    }
  }
}

}  // namespace
}  // namespace launcher
