// The launcher window as a player meets it, in a process of its own on a private X server with a
// window manager: preview mode, so each test shows a page of its own from disk. The pages report
// what happens inside them by opening "links", which a recording xdg-open on PATH writes down.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/gui_session.hpp"
#include "support/http_test_server.hpp"
#include "support/log_lines.hpp"
#include "support/process_runner.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStartLimit = 120s;  // WebKit's first start under a loaded machine is slow

// A page whose boot reports which document it is ("https://boot.test/<name>"), and whose extra
// script runs after the boot.
std::string report_page(const std::string& name, const std::string& after_boot = "",
                        const std::string& head = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\">" + head +
         "</head><body style=\"margin:0;background:#234\"><h1>" + name +
         "</h1><script>\n"
         "function report(what) { window.ipc.postMessage(JSON.stringify({cmd: 'open_url', url: 'https://' + "
         "what})); }\n"
         "window.LauncherUI = { boot(cfg) { report('boot.test/" +
         name + "'); " + after_boot +
         " }, applyPatch(p) {} };\n"
         "</script></body></html>";
}

// Each test gets a fresh game folder, home folder and X session. The usual order is write_preview,
// write_page, start, then a wait on a reported link. The launcher is a local of the test body, so
// it is gone before the session and the folders it uses are torn down.
class WindowProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    session = std::make_unique<testing::XSession>(true);
    fs::create_directories(home / "bin");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    opener_log = home / "opened.txt";
    testing::write_file(home / "bin" / "xdg-open",
                        "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opener_log.string() + "'\n");
    // Without the execute bit the PATH lookup would pass over this script and go on to a real
    // xdg-open.
    fs::permissions(home / "bin" / "xdg-open", fs::perms(0755));
  }

  // The extra text replaces the default size lines instead of adding to them, so a caller that
  // passes other settings has to repeat the width and height it wants.
  void write_preview(const std::string& extra = "window_width = 900\nwindow_height = 600\n") {
    testing::write_file(game / "preview.toml",
                        "project_name = \"Window Test\"\nsite_url = \"\"\nhome_hero_servers_url = \"\"\n"
                        "update_server_url = \"\"\n" +
                            extra);
  }
  void write_page(const std::string& html) {
    testing::write_file(game / "frontend/user/user-index.html", html);
  }

  // The relative "preview.toml" works because the child's working directory is the game folder,
  // where write_preview puts it.
  std::unique_ptr<testing::BackgroundProcess> start(std::vector<std::string> args = {"--preview",
                                                                                     "preview.toml"}) {
    std::vector<std::string> argv{WINDOW_LAUNCHER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProcessOptions options;
    options.cwd = game.path();
    // This assigns the whole map, so it has to come before the PATH entry below, which would
    // otherwise be overwritten.
    options.env_set = testing::gui_environment(*session, home.path());
    options.env_set["PATH"] = (home / "bin").string() + ":" + std::string(std::getenv("PATH"));
    options.env_unset = testing::gui_environment_unset();
    return std::make_unique<testing::BackgroundProcess>(argv, options, home / "launcher");
  }

  std::vector<std::string> opened() const { return testing::lines_of(testing::read_file(opener_log)); }

  // Compares whole lines and returns at once if the link was already in the log, so it cannot tell
  // a second opening from the first; count_opened is for that.
  bool wait_opened(const std::string& url, std::chrono::seconds limit = kStartLimit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto lines = opened();
      if (std::find(lines.begin(), lines.end(), url) != lines.end()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // A snapshot of this moment. To show that a link was not opened, let enough time pass before
  // counting.
  size_t count_opened(const std::string& url) const {
    auto lines = opened();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), url));
  }

  // The id of the launcher's visible window, once it is mapped.
  std::string visible_window(std::chrono::seconds limit = kStartLimit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The title is the project_name from write_preview, and the two must change together. The
      // anchors keep out windows that merely contain these words. If the time runs out the result
      // is an empty string, which callers check before using the id.
      auto ids = testing::lines_of(session->xdotool({"search", "--onlyvisible", "--name", "^Window Test$"}));
      if (!ids.empty()) return ids.front();
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // Reads lines of the form KEY=number, so "X=100" sets x to 100. A key that never appears leaves
  // its field at 0.
  Geometry geometry(const std::string& window) const {
    Geometry g;
    std::istringstream in(session->xdotool({"getwindowgeometry", "--shell", window}));
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      // The conversion runs for every line with an equals sign, also for keys not used below, and
      // std::stoi throws if the value does not start with a number.
      const int value = std::stoi(line.substr(eq + 1));
      if (key == "X") g.x = value;
      if (key == "Y") g.y = value;
      if (key == "WIDTH") g.width = value;
      if (key == "HEIGHT") g.height = value;
    }
    return g;
  }

  fs::path state_file() const { return home / ".config/KorvexLauncher/launcher_window_state.toml"; }

  // Members are destroyed in reverse order, so the X session ends before the two folders are
  // removed.
  testing::TempDir game;
  testing::TempDir home;
  std::unique_ptr<testing::XSession> session;
  fs::path opener_log;
};

TEST_F(WindowProcess, BootsOnceShowsAtItsSavedPlaceAndTheExitCommandEndsWithCodeZero) {
  write_preview();
  // The exit is asked for 1500 ms after boot; the window has to be found and measured within that
  // time.
  write_page(
      report_page("A", "setTimeout(() => window.ipc.postMessage(JSON.stringify({cmd: 'exit'})), 1500);"));
  // Written before start, so the launcher finds a saved place on its first run.
  testing::write_file(state_file(), "x = 100\ny = 120\n");
  auto launcher = start();
  ASSERT_TRUE(wait_opened("https://boot.test/A")) << launcher->out() << launcher->err();
  const std::string window = visible_window();
  ASSERT_FALSE(window.empty()) << launcher->out();
  const Geometry g = geometry(window);
  EXPECT_EQ(g.width, 900);
  EXPECT_EQ(g.height, 600);
  EXPECT_EQ(g.x, 100);
  EXPECT_EQ(g.y, 120);

  // No value means the process was still running at the limit, which is kept apart from an exit
  // with a wrong code.
  auto code = launcher->wait_exit(kStartLimit);
  ASSERT_TRUE(code.has_value()) << launcher->out();
  EXPECT_EQ(*code, 0) << launcher->err();
  EXPECT_EQ(count_opened("https://boot.test/A"), 1u);
  // The saved place must survive the run unchanged. An offset for the window frame, added at each
  // save, would show up here as a drift.
  EXPECT_EQ(testing::read_file(state_file()), "x = 100\ny = 120\n");
  EXPECT_NE(launcher->out().find("Предпросмотр: HTML с диска"), std::string::npos) << launcher->out();
  EXPECT_FALSE(fs::exists(game / "fatal_error.txt"));
  EXPECT_FALSE(fs::exists(game / "panic.txt"));
}

TEST_F(WindowProcess, LocalStorageOutlivesTheProcessInTheLocalFolder) {
  write_preview();
  // A missing item counts as '0', so the first run stores and reports 1; the second reads '1' back
  // and reports 2.
  write_page(report_page("A",
                         "const n = Number(localStorage.getItem('runs') || '0') + 1;"
                         " localStorage.setItem('runs', String(n)); report('runs.test/' + n);"
                         " setTimeout(() => window.ipc.postMessage(JSON.stringify({cmd: 'exit'})), 1000);"));
  // Both runs share one home and game folder, and the first process has exited before the second
  // starts. Without stored data the second run would report 1 again and the wait for 2 would fail.
  for (const char* expected : {"https://runs.test/1", "https://runs.test/2"}) {
    auto launcher = start();
    ASSERT_TRUE(wait_opened(expected)) << launcher->out() << launcher->err();
    auto code = launcher->wait_exit(kStartLimit);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
  }
  EXPECT_TRUE(fs::is_directory(home / ".local/share/KorvexLauncher/WebKit"));
  EXPECT_FALSE(fs::exists(game / "WebKit"));
}

TEST_F(WindowProcess, SmallBundleSizeGetsTheFloorAndAnOffScreenPlaceIsCentred) {
  // Both values are below the expected minimum of 400 by 300, so each side is raised on its own.
  write_preview("window_width = 0\nwindow_height = 200\n");
  write_page(report_page("A"));
  // This x is 647 short of the largest 32-bit int and far beyond a screen 1920 wide. The y alone
  // would be on screen, yet both axes are expected to be centred.
  testing::write_file(state_file(), "x = 2147483000\ny = 100\n");
  auto launcher = start();
  ASSERT_TRUE(wait_opened("https://boot.test/A")) << launcher->out() << launcher->err();
  const std::string window = visible_window();
  ASSERT_FALSE(window.empty());
  const Geometry g = geometry(window);
  EXPECT_EQ(g.width, 400);
  EXPECT_EQ(g.height, 300);
  // On the 1920 by 1080 screen this gives 760 and 390, the same numbers the state file must hold
  // after closing.
  EXPECT_EQ(g.x, (1920 - 400) / 2);
  EXPECT_EQ(g.y, (1080 - 300) / 2);

  // A close request of the window manager (Alt+F4): the process ends by itself with code 0 and
  // the place it had is written.
  auto code = session->close_window(window, *launcher, kStartLimit);
  ASSERT_TRUE(code.has_value()) << "window on screen: " << session->window_visible(window) << "\n" << launcher->out();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(testing::read_file(state_file()), "x = 760\ny = 390\n");
}

TEST_F(WindowProcess, PreviewReloadBootsTheNewDocumentOnlyWhenTheFileChanged) {
  write_preview();
  write_page(report_page("A"));
  auto launcher = start();
  ASSERT_TRUE(wait_opened("https://boot.test/A")) << launcher->out() << launcher->err();

  // Re-created with a new modification time: the new document is loaded and booted.
  fs::remove(game / "frontend/user/user-index.html");
  // A full second makes the new file's modification time differ even if times are compared in
  // whole seconds, and leaves a spell in which the file does not exist.
  std::this_thread::sleep_for(1s);
  write_page(report_page("B"));
  ASSERT_TRUE(wait_opened("https://boot.test/B")) << launcher->out();

  // Written again with the same size and the time put back: nothing happens.
  struct stat before {};
  ASSERT_EQ(::stat((game / "frontend/user/user-index.html").c_str(), &before), 0);
  // Pages B and C differ only in a one-letter name, so their sizes are equal and the modification
  // time is the remaining outward difference.
  write_page(report_page("C"));
  // utimensat takes the access time first and the modification time second. Copying the timespec
  // values keeps the nanoseconds, so the restored time matches exactly.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (game / "frontend/user/user-index.html").c_str(), times, 0), 0);
  // There is no event to wait for when nothing should happen, so the test gives a reload a fixed
  // time to show itself.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count_opened("https://boot.test/C"), 0u);
  EXPECT_EQ(count_opened("https://boot.test/A"), 1u);
  EXPECT_EQ(count_opened("https://boot.test/B"), 1u);
}

TEST_F(WindowProcess, ThePageCannotNavigateAwayOrOpenWindows) {
  write_preview();
  // The timers try a navigation at 100 ms and an iframe at 200 ms. The report at 1200 ms can come
  // only from a document that survived both, since timers die with their page.
  write_page(
      report_page("A",
                  "document.addEventListener('click', () => { window.open('https://popup.test/'); "
                  "report('clicked.test/A'); });"
                  "setTimeout(() => { location.href = 'https://elsewhere.test/'; }, 100);"
                  "setTimeout(() => { const f = document.createElement('iframe'); f.srcdoc = '<p>x</p>';"
                  " document.body.appendChild(f); }, 200);"
                  "setTimeout(() => report('still.test/A'), 1200);"));
  auto launcher = start();
  ASSERT_TRUE(wait_opened("https://still.test/A")) << launcher->out() << launcher->err();
  const std::string window = visible_window();
  ASSERT_FALSE(window.empty());
  // The middle of the 900 by 600 window. A real click gives window.open the user gesture without
  // which a browser engine may block the popup by itself.
  session->xdotool({"mousemove", "--window", window, "450", "300", "click", "1"});
  ASSERT_TRUE(wait_opened("https://clicked.test/A", 60s)) << launcher->out();
  // The link and the log line arrive by different routes, so the link being recorded does not mean
  // the line is already in the output.
  ASSERT_TRUE(launcher->wait_for_out("Новое окно из страницы отклонено: https://popup.test/", 30s))
      << launcher->out();
  const std::string out = launcher->out();
  EXPECT_NE(out.find("Навигация страницы отклонена: https://elsewhere.test/"), std::string::npos) << out;
  EXPECT_NE(out.find("Навигация страницы отклонена: about:srcdoc"), std::string::npos) << out;
  EXPECT_EQ(count_opened("https://boot.test/A"), 1u);
  EXPECT_TRUE(launcher->running());
}

TEST_F(WindowProcess, DragMovesTheWindowWhileTheButtonIsDownAndMinimizeIconifiesIt) {
  write_preview();
  write_page(report_page("A",
                         "document.addEventListener('mousedown', (e) => { if (e.button === 0)"
                         " window.ipc.postMessage(JSON.stringify({cmd: 'start_drag'})); });"
                         "document.addEventListener('keydown', (e) => { if (e.key === 'm')"
                         " window.ipc.postMessage(JSON.stringify({cmd: 'minimize'})); });"));
  auto launcher = start();
  ASSERT_TRUE(wait_opened("https://boot.test/A")) << launcher->out() << launcher->err();
  const std::string window = visible_window();
  ASSERT_FALSE(window.empty());
  const Geometry before = geometry(window);
  // With no state file the window starts centred, here at x = 510.
  ASSERT_EQ(before.x, (1920 - 900) / 2);

  session->xdotool({"mousemove", "--window", window, "100", "100", "mousedown", "1"});
  // Positions are relative to the window, which itself moves during the drag, so the distance on
  // screen depends on how closely it follows. The checks below therefore ask for a minimum shift,
  // not an exact one.
  for (int step = 1; step <= 10; ++step) {
    session->xdotool(
        {"mousemove", "--window", window, std::to_string(100 + 15 * step), std::to_string(100 + 8 * step)});
  }
  session->xdotool({"mouseup", "1"});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  Geometry after = geometry(window);
  // The window manager moves the window in its own time, so the geometry is polled until x
  // changes.
  while (after.x == before.x && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    after = geometry(window);
  }
  EXPECT_GT(after.x, before.x + 50);
  EXPECT_GT(after.y, before.y + 20);

  // The new place reaches the state file within a few ticks.
  const std::string expected = "x = " + std::to_string(after.x) + "\ny = " + std::to_string(after.y) + "\n";
  const auto saved_by = std::chrono::steady_clock::now() + 30s;
  while (testing::read_file(state_file()) != expected && std::chrono::steady_clock::now() < saved_by) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(testing::read_file(state_file()), expected);

  // A drag asked for after the button is up does nothing.
  session->xdotool({"mousemove", "--window", window, "300", "300", "click", "1"});
  // The click sends start_drag as well, but the button is released straight away. The pause gives
  // a wrong move time to happen.
  std::this_thread::sleep_for(1s);
  const Geometry still = geometry(window);
  EXPECT_EQ(still.x, after.x);
  EXPECT_EQ(still.y, after.y);

  // The key goes to the focused window, so activation must be complete before it is sent.
  session->xdotool({"windowactivate", "--sync", window});
  session->xdotool({"key", "m"});
  const auto hidden_by = std::chrono::steady_clock::now() + 30s;
  while (
      !testing::lines_of(session->xdotool({"search", "--onlyvisible", "--name", "^Window Test$"})).empty() &&
      std::chrono::steady_clock::now() < hidden_by) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(
      testing::lines_of(session->xdotool({"search", "--onlyvisible", "--name", "^Window Test$"})).empty());
  // A launcher that had exited would also leave no visible window; this tells minimising from
  // quitting.
  EXPECT_TRUE(launcher->running());
}

// Accepts connections and never answers: a stylesheet host that hangs.
class SilentServer {
 public:
  // There is no accept call: the kernel completes connections from the listen queue, so a client
  // connects and then waits for bytes that never come.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the system pick a free one; getsockname then reads back
    // which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(WindowProcess, APageThatNeverFinishesLoadingStillGetsItsWindow) {
  // Declared before the launcher so that the socket stays open for as long as the launcher runs.
  SilentServer silent;
  write_preview();
  const std::string css = "https://127.0.0.1:" + std::to_string(silent.port()) + "/font.css";
  // A pending stylesheet holds back the scripts after it as well as the load event, so the boot
  // link cannot be awaited here and the test watches the launcher's output instead.
  write_page(report_page("A", "", "<link rel=\"stylesheet\" href=\"" + css + "\">"));
  auto launcher = start();
  ASSERT_TRUE(launcher->wait_for_out("окно показано без неё", kStartLimit))
      << launcher->out() << launcher->err();
  EXPECT_FALSE(visible_window().empty());
  EXPECT_TRUE(launcher->running());
}

// A feed that failed at start shows its loading line and asks the window for it; the window fetches
// its configured address and answers with a patch, however often the page asks meanwhile.
TEST_F(WindowProcess, AFeedThatFailedAtStartIsFetchedWhenThePageAsksForIt) {
  testing::TempDir feeds;
  testing::write_file(feeds / "news.json", R"([{"id":1,"title":"one"}])");
  testing::HttpTestServer server(feeds.path());
  // Set before start so that the launcher's first fetch already fails.
  server.set_fault("/news.json", testing::PathFault{.status = 503});
  write_preview("window_width = 900\nwindow_height = 600\nnews_feed_url = \"" + server.url("/news.json") + "\"\n");
  // The page reports 'none' if boot got no news data, then asks every 300 ms. Replies that still
  // fail are reported as 'failed' and do not disturb the wait for the good one.
  write_page(report_page("A",
                         "report('startfeed.test/' + (cfg.newsFeedData == null ? 'none' : 'some'));"
                         " window.LauncherUI.applyPatch = (p) => { const d = p.feedDocument;"
                         " if (d) report('feed.test/' + d.feed + '/' + (d.ok ? d.data[0].title : 'failed')); };"
                         " setInterval(() => window.ipc.postMessage(JSON.stringify({cmd: 'fetch_feed', feed: 'news'})),"
                         " 300);"));
  auto launcher = start();
  ASSERT_TRUE(wait_opened("https://startfeed.test/none")) << launcher->out() << launcher->err();
  // Shows that the feed was really requested, so 'none' comes from the failed answer and not from
  // a fetch that was never made.
  EXPECT_FALSE(server.requests_for("/news.json").empty());
  // Cleared only after the page has reported 'none', so the title can reach it only through a
  // later patch. The first item's title "one" makes the awaited link end in news/one.
  server.clear_faults();
  EXPECT_TRUE(wait_opened("https://feed.test/news/one", 60s)) << launcher->out() << launcher->err();
}

}  // namespace
}  // namespace launcher
