// The whole launcher with its window against a release on nginx, driven the way a player drives it:
// mouse clicks on the built-in page under a private X server with a window manager. Observed
// through the log lines, the game folder, a stand-in game client and the state file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/gui_session.hpp"
#include "support/log_lines.hpp"
#include "support/nginx_server.hpp"
#include "support/process_runner.hpp"
#include "support/recording_script.hpp"
#include "support/release_builder.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 180s;  // WebKit's first start and a check on a loaded 2-core machine

// A place on the page, relative to the window's top-left corner.
struct PagePoint {
  int x = 0, y = 0;
};

// Where the built-in page puts the controls the tests press.
struct PageControls {
  PagePoint check, play, exit;
};

// Appended to the built-in page for the measuring run: once booted, it reports the centres of the
// check button, the Play button and the close button as a "link", then ends the launcher.
constexpr const char* kMeasureScript = R"(<script nonce="__LAUNCHER_CSP_NONCE__">
(function () {
  const boot = window.LauncherUI.boot;
  window.LauncherUI.boot = function (cfg) {
    boot.call(this, cfg);
    setTimeout(function () {
      const at = function (id) {
        const r = document.getElementById(id).getBoundingClientRect();
        return Math.round(r.left + r.width / 2) + '/' + Math.round(r.top + r.height / 2);
      };
      window.ipc.postMessage(JSON.stringify({cmd: 'open_url', url: 'https://measure.test/' +
        at('update-game-btn') + '/' + at('btn-play-game') + '/' + at('win-close')}));
      window.ipc.postMessage(JSON.stringify({cmd: 'exit'}));
    }, 1000);
  };
})();
</script>)";

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

class LauncherWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    session = std::make_unique<testing::XSession>(true);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    fs::create_directories(game);
    fs::create_directories(home / "bin");
    testing::write_file(home / "bin" / "xdg-open",
                        "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (home / "opened.txt").string() + "'\n");
    fs::permissions(home / "bin" / "xdg-open", fs::perms(0755));
  }

  // The built-in page with the test bundle, measured in the launcher's own window: a preview run
  // of the same page text, so the layout is the one the player gets.
  PageControls measure_controls() {
    const fs::path preview = home / "measure";
    std::string page = testing::read_file(fs::path(LAUNCHER_SOURCE_DIR) / "frontend/user/user-index.html");
    const auto body_end = page.rfind("</body>");
    page.insert(body_end == std::string::npos ? page.size() : body_end, kMeasureScript);
    testing::write_file(preview / "frontend/user/user-index.html", page);
    testing::write_file(preview / "preview.toml", testing::read_file(home / "bundle.toml"));
    auto launcher = start({"--preview", "preview.toml"}, preview);
    // The page ends the launcher right after handing the link over, so the opener it started may
    // write its line only after the launcher is gone: that gets a grace of its own.
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    bool ended = false;
    std::string line;
    while (line.empty() && std::chrono::steady_clock::now() < deadline) {
      for (const auto& l : testing::lines_of(testing::read_file(home / "opened.txt"))) {
        if (l.starts_with("https://measure.test/")) line = l.substr(std::string("https://measure.test/").size());
      }
      if (!ended && !launcher->running()) {
        ended = true;
        deadline = std::min(deadline, std::chrono::steady_clock::now() + 20s);
      }
      std::this_thread::sleep_for(100ms);
    }
    (void)launcher->wait_exit(kLimit);
    std::vector<int> n;
    std::istringstream in(line);
    for (std::string part; std::getline(in, part, '/');) n.push_back(std::stoi(part));
    EXPECT_EQ(n.size(), 6u) << "measured: " << line << launcher->out();
    n.resize(6);
    return {{n[0], n[1]}, {n[2], n[3]}, {n[4], n[5]}};
  }

  void serve(const std::vector<testing::ReleaseFile>& files, const std::string& limit_rate = "") {
    nginx = std::make_unique<testing::NginxServer>(
        testing::NginxOptions{.root = www.path(), .limit_rate = limit_rate});
    testing::ReleaseOptions options;
    options.server_url = nginx->url("/release");
    testing::write_classic_release(www / "release", files, options);
    std::string bundle = testing::read_file(fs::path(LAUNCHER_TEST_SUPPORT_DIR) / "test_bundle.toml");
    for (size_t at; (at = bundle.find("http://127.0.0.1:18080/release")) != std::string::npos;) {
      bundle.replace(at, std::string("http://127.0.0.1:18080/release").size(), nginx->url("/release"));
    }
    testing::write_file(home / "bundle.toml", bundle);
    testing::write_file(game / "config.toml",
                        "[updater]\nversion = \"1.0.0\"\n"
                        "[server]\nupdate_server_url = \"\"\nmirrors = []\nmanifest_public_key = \"\"\n"
                        "[game]\ngame_path = \".\"\ncheck_on_start = false\nauto_start_game = false\n"
                        "game_exe = \"" +
                            client.path().string() +
                            "\"\n[network]\nproxy = \"\"\nconnect_timeout_sec = 5\nread_timeout_sec = 20\n"
                            "max_parallel_downloads = 4\ndns_override = \"\"\n");
  }

  std::unique_ptr<testing::BackgroundProcess> start(std::vector<std::string> args = {},
                                                   std::optional<fs::path> cwd = std::nullopt) {
    testing::ProcessOptions options;
    options.cwd = cwd ? *cwd : game;
    options.env_set = testing::gui_environment(*session, home.path());
    options.env_set["WINDOW_LAUNCHER_BUNDLE_FILE"] = (home / "bundle.toml").string();
    options.env_set["PATH"] = (home / "bin").string() + ":" + std::string(std::getenv("PATH"));
    options.env_unset = testing::gui_environment_unset();
    std::vector<std::string> argv{WINDOW_LAUNCHER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<testing::BackgroundProcess>(argv, options, home / (cwd ? "measure" : "launcher"));
  }

  std::string visible_window(testing::BackgroundProcess& launcher) const {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline && launcher.running()) {
      auto ids = testing::lines_of(
          session->xdotool({"search", "--onlyvisible", "--name", "^Korvex Project \\(test\\)$"}));
      if (!ids.empty()) return ids.front();
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  void click(const std::string& window, PagePoint at) const {
    int x = at.x;
    if (x < 0) {
      const std::string shell = session->xdotool({"getwindowgeometry", "--shell", window});
      const auto pos = shell.find("WIDTH=");
      x += std::stoi(shell.substr(pos + 6));
    }
    session->xdotool(
        {"mousemove", "--window", window, std::to_string(x), std::to_string(at.y), "click", "1"});
  }

  fs::path state_file() const { return home / ".config/KorvexLauncher/launcher_window_state.toml"; }

  testing::TempDir home;
  testing::TempDir www;
  fs::path game = home / "game";
  testing::RecordingScript client{home / "client.sh"};
  std::unique_ptr<testing::XSession> session;
  std::unique_ptr<testing::NginxServer> nginx;
};

TEST_F(LauncherWindow, CheckDownloadsTheReleasePlayStartsTheClientAndExitEndsWithCodeZero) {
  const std::vector<testing::ReleaseFile> files{{"data/world.pak", random_bytes(3 << 20, 1)},
                                                {"readme.txt", "demo\n"},
                                                {"data\\lang\\en.txt", std::string(40000, 'e')}};
  serve(files);
  const PageControls controls = measure_controls();
  auto launcher = start();
  const std::string window = visible_window(*launcher);
  ASSERT_FALSE(window.empty()) << launcher->out() << launcher->err();
  std::this_thread::sleep_for(1s);  // the boot script has run; let the page lay out

  click(window, controls.check);
  ASSERT_TRUE(launcher->wait_for_out("Обновление завершено успешно", kLimit))
      << launcher->out() << launcher->err();
  for (const auto& f : files) {
    std::string path = f.path;
    for (char& c : path) c = c == '\\' ? '/' : c;
    EXPECT_EQ(testing::read_file(game / path), f.content) << path;
  }

  click(window, controls.play);
  auto record = client.wait_for_record(std::chrono::duration_cast<std::chrono::seconds>(kLimit));
  ASSERT_TRUE(record.has_value()) << launcher->out();
  EXPECT_EQ(fs::path(record->cwd), fs::canonical(game));

  click(window, controls.exit);
  auto code = launcher->wait_exit(kLimit);
  ASSERT_TRUE(code.has_value()) << launcher->out();
  EXPECT_EQ(*code, 0) << launcher->err();
  EXPECT_NE(testing::read_file(state_file()).find("x = "), std::string::npos);
  EXPECT_FALSE(fs::exists(game / "fatal_error.txt"));
  EXPECT_FALSE(fs::exists(game / "panic.txt"));
}

TEST_F(LauncherWindow, CloseRequestDuringADownloadEndsTheProcessAtOnce) {
  serve({{"data/big.pak", random_bytes(64 << 20, 2)}}, "256k");
  const PageControls controls = measure_controls();
  auto launcher = start();
  const std::string window = visible_window(*launcher);
  ASSERT_FALSE(window.empty()) << launcher->out() << launcher->err();
  std::this_thread::sleep_for(1s);
  click(window, controls.check);
  // The download has begun once its partial file is in the game folder (nginx logs a request only
  // when it has ended).
  auto partial_present = [this] {
    std::error_code ec;
    if (!fs::is_directory(game / "data", ec)) return false;
    for (const auto& entry : fs::directory_iterator(game / "data", ec)) {
      if (entry.path().filename().string().starts_with("big.pak.")) return true;
    }
    return false;
  };
  bool downloading = false;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!(downloading = partial_present()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(downloading) << launcher->out();

  // "At once": well before the throttled download of 64 MiB at 256 KiB/s could end.
  auto code = session->close_window(window, *launcher, 60s);
  ASSERT_TRUE(code.has_value()) << "window on screen: " << session->window_visible(window) << "\n" << launcher->out();
  EXPECT_EQ(*code, 0) << launcher->err();
  EXPECT_NE(testing::read_file(state_file()).find("x = "), std::string::npos);
  EXPECT_FALSE(fs::exists(game / "data/big.pak"));
}

}  // namespace
}  // namespace launcher
