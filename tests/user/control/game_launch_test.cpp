/*
 * Checks how launch_game works out the client's path, starts it and reports failures. game()
 * builds the configuration; a test then starts a real script that records its folder, arguments
 * and pid, or passes a fake starter that demands elevation and answers for the shell. The returned
 * Status is checked in either case, and launcher_lines() turns the captured log into plain texts
 * for comparison. InFolder changes the current folder of the whole process, so a test that uses it
 * must not run beside others in the same process.
 */
#include "user/control/game_launch.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "shared/os_error.hpp"
#include "support/log_capture.hpp"
#include "support/process_runner.hpp"
#include "support/recording_script.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using platform::StartKind;
using platform::StartResult;
using testing::LogCapture;
using testing::RecordingScript;
using testing::TempDir;

GameConfig game(std::string path, std::string exe) {
  GameConfig g;
  g.game_path = std::move(path);
  g.game_exe = std::move(exe);
  return g;
}

// Makes a folder the current folder while it lives.
class InFolder {
 public:
  // The initialiser runs before the body, so previous_ holds the old folder by the time the
  // current one changes.
  explicit InFolder(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(previous_); }
  // Copying is ruled out because a second destructor would switch the folder back again at some
  // later point.
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path previous_;
};

// Puts the level in front of the message, so one comparison covers level, text and order.
std::vector<std::string> launcher_lines(const LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) {
    lines.push_back(std::string(spdlog::level::to_string_view(r.level).data()) + " " + r.message);
  }
  return lines;
}

// Blanks around both texts go, and a backslash counts as a separator on every platform. An empty
// folder adds nothing, so "" and "qv" give "qv", while "." stays visible as "./system/qv.exe".
TEST(GameLocation, TrimsAndJoinsTheConfiguredTexts) {
  struct Case {
    std::string path, exe;
    fs::path folder, client;
  } cases[] = {
      {".", "system/qv.exe", ".", "./system/qv.exe"},
      {" \t/opt/korvex\xC2\xA0", "\xE3\x80\x80system\\qv.exe \n", "/opt/korvex", "/opt/korvex/system/qv.exe"},
      {"game\\data", "bin/client", "game/data", "game/data/bin/client"},
      {"/opt/korvex", "/usr/games/qv", "/opt/korvex", "/usr/games/qv"},  // an absolute client stands alone
      {"", "qv", "", "qv"},
  };
  for (const auto& c : cases) {
    GameLocation where = game_location(game(c.path, c.exe));
    EXPECT_EQ(where.folder, c.folder) << c.path;
    EXPECT_EQ(where.client, c.client) << c.exe;
  }
}

TEST(LaunchGame, StartsTheClientInTheGameFolderWithoutArguments) {
  TempDir dir;
  fs::create_directories(dir / "Korvex" / "system");
  RecordingScript client(dir / "Korvex" / "system" / "qv.sh");
  // Declared after dir, so the old current folder is back before the temporary one is destroyed.
  // The relative "Korvex" below is looked up from here.
  InFolder here(dir.path());

  LogCapture capture({logging::kLauncher});
  Status launched = launch_game(game("  Korvex ", " system\\qv.sh\t"));
  ASSERT_TRUE(launched.ok()) << launched.error();

  // launch_game does not wait for the client to finish, so the record has to be awaited.
  auto record = client.wait_for_record();
  ASSERT_TRUE(record);
  // The script reports its real folder, so symbolic links in the temporary path have to be
  // resolved before the comparison.
  EXPECT_EQ(record->cwd, fs::canonical(dir / "Korvex").string());
  EXPECT_TRUE(record->args.empty());
  EXPECT_EQ(launcher_lines(capture),
            (std::vector<std::string>{"info Запуск игры: Korvex/system/qv.sh (cwd: Korvex)",
                                      "info Клиент запущен, pid=" + std::to_string(record->pid)}));
  EXPECT_TRUE(testing::child_collected(record->pid));
}

TEST(LaunchGame, AbsoluteClientStillRunsInTheGameFolder) {
  TempDir dir;
  fs::create_directories(dir / "game");
  RecordingScript client(dir / "elsewhere" / "qv.sh");
  // Both paths are absolute, so the test needs no particular current folder.
  Status launched = launch_game(game((dir / "game").string(), client.path().string()));
  ASSERT_TRUE(launched.ok()) << launched.error();
  auto record = client.wait_for_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->cwd, fs::canonical(dir / "game").string());
  EXPECT_TRUE(testing::child_collected(record->pid));
}

TEST(LaunchGame, MissingClientIsReportedWithoutLogLines) {
  TempDir dir;
  const fs::path client = dir / "system" / "qv.exe";
  LogCapture capture({logging::kLauncher});
  Status launched = launch_game(game(dir.path().string(), "system/qv.exe"));
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(), "Файл игры не найден: " + client.string());
  // The client is looked for before the start line is logged, so a missing one leaves the log
  // empty.
  EXPECT_TRUE(capture.records().empty());
}

TEST(LaunchGame, RefusedStartIsLoggedAndReported) {
  TempDir dir;
  fs::create_directories(dir / "system" / "qv.exe");  // a folder passes the file test, then fails to start
  const std::string client = (dir / "system" / "qv.exe").string();
  LogCapture capture({logging::kLauncher});
  Status launched = launch_game(game(dir.path().string(), "system/qv.exe"));
  ASSERT_FALSE(launched.ok());
  // The system refuses to execute a folder with EACCES, so its text is the expected reason.
  const std::string reason = os_error_text(EACCES);
  EXPECT_EQ(launched.error(), "Не удалось запустить клиент: " + reason + "\n" + client);
  // The start line is logged before the attempt and therefore stands even when the start fails.
  // The returned error also names the client, which the logged error leaves out.
  EXPECT_EQ(launcher_lines(capture),
            (std::vector<std::string>{"info Запуск игры: " + client + " (cwd: " + dir.path().string() + ")",
                                      "error Не удалось запустить клиент: " + reason}));
}

// A starter whose process start always demands elevation; records the shell hand-overs.
struct ElevatingStarter {
  struct ShellCall {
    fs::path file, folder;
    std::string verb;
  };
  std::vector<long long> shell_codes;  // answers of the successive shell calls
  // The one path that full_path refuses; when empty, each path resolves.
  std::optional<fs::path> unresolvable;
  std::vector<ShellCall> calls;

  // The callbacks for paths and shell calls point back to this object, so it has to outlive the
  // starter it returns.
  platform::ProcessStarter starter() {
    platform::ProcessStarter s;
    s.start = [](const fs::path&, const fs::path&) { return StartResult{StartKind::ElevationRequired, 0, {}}; };
    s.full_path = [this](const fs::path& p) -> Result<fs::path> {
      if (unresolvable && p == *unresolvable) return make_error("Access is denied. (os error 5)");
      // Keeps the last name only, so .../system/qv.exe becomes /resolved/qv.exe and cannot be
      // mistaken for the configured path.
      return fs::path("/resolved") / p.filename();
    };
    s.shell_start = [this](const fs::path& file, const fs::path& folder, std::string_view verb) {
      calls.push_back({file, folder, std::string(verb)});
      // The call has just been recorded, so size() - 1 is its own index and the first call takes
      // the first code. at() throws if the shell is called more often than the case has codes.
      return shell_codes.at(calls.size() - 1);
    };
    return s;
  }
};

TEST(LaunchGame, ClientDemandingElevationIsHandedToTheShell) {
  TempDir dir;
  fs::create_directories(dir / "Korvex" / "system");
  // The client has to exist before the starter is asked, so a file is needed although it is not
  // run.
  testing::write_file(dir / "Korvex" / "system" / "qv.exe", "client");
  const fs::path folder = dir / "Korvex";
  const fs::path client = folder / "system" / "qv.exe";
  const std::string start_line = "info Запуск игры: " + client.string() + " (cwd: " + folder.string() + ")";
  const std::string elevation_line = "info Клиент требует повышения прав — запуск через ShellExecute (UAC)…";
  const std::string handed_line = "info Запуск передан оболочке Windows (при необходимости появится UAC).";
  const std::string declined =
      "ShellExecute вернул код 5 (если вы отклонили запрос UAC — нажмите «Играть» ещё раз).";
  // The returned error opens with this line, goes on with the cause and ends with the client's
  // path; the log gets just the cause.
  const std::string uac = "Не удалось запустить клиент (нужно подтверждение UAC или права администратора).\n";

  struct Case {
    const char* name;
    // ShellExecute reports success with a value above 32, so 33 passes and 32 fails. The first
    // call uses the default action, and a failure leads to a second one with "runas": {42} makes
    // one call, {2, 33} makes two and succeeds, and {31, 5} fails with the second code, 5, in the
    // message.
    std::vector<long long> shell_codes;
    // Both paths are resolved before the shell is called, so if either fails no verbs are
    // recorded.
    std::optional<fs::path> unresolvable;
    std::vector<std::string> verbs;  // of the shell calls made
    std::optional<std::string> error;
    std::vector<std::string> log;
  } cases[] = {
      {"default action works", {42}, {}, {""}, {}, {start_line, elevation_line, handed_line}},
      {"elevation request works", {2, 33}, {}, {"", "runas"}, {}, {start_line, elevation_line, handed_line}},
      {"player declines both prompts",
       {31, 5},
       {},
       {"", "runas"},
       uac + declined + "\n" + client.string(),
       {start_line, elevation_line, "error ShellExecute: " + declined}},
      {"result 32 is a failure",
       {32, 32},
       {},
       {"", "runas"},
       uac + "ShellExecute вернул код 32 (если вы отклонили запрос UAC — нажмите «Играть» ещё раз).\n" +
           client.string(),
       {start_line, elevation_line,
        "error ShellExecute: ShellExecute вернул код 32 (если вы отклонили запрос UAC — нажмите «Играть» ещё "
        "раз)."}},
      {"client path cannot be resolved",
       {},
       client,
       {},
       uac + "Не удалось получить полный путь к клиенту: Access is denied. (os error 5)\n" + client.string(),
       {start_line, elevation_line,
        "error ShellExecute: Не удалось получить полный путь к клиенту: Access is denied. (os error 5)"}},
      {"game folder cannot be resolved",
       {},
       folder,
       {},
       uac + "Не удалось получить полный путь к папке игры: Access is denied. (os error 5)\n" + client.string(),
       {start_line, elevation_line,
        "error ShellExecute: Не удалось получить полный путь к папке игры: Access is denied. (os error 5)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case, so the recorded calls and the codes start again from the first.
    ElevatingStarter fake;
    fake.shell_codes = c.shell_codes;
    fake.unresolvable = c.unresolvable;
    LogCapture capture({logging::kLauncher});
    Status launched = launch_game(game(folder.string(), "system/qv.exe"), fake.starter());

    ASSERT_EQ(launched.ok(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(launched.error(), *c.error);
    }
    std::vector<std::string> verbs;
    for (const auto& call : fake.calls) {
      verbs.push_back(call.verb);
      EXPECT_EQ(call.file, "/resolved/qv.exe");  // the resolved paths go to the shell
      EXPECT_EQ(call.folder, "/resolved/Korvex");
    }
    EXPECT_EQ(verbs, c.verbs);
    EXPECT_EQ(launcher_lines(capture), c.log);
  }
}

}  // namespace
}  // namespace launcher
