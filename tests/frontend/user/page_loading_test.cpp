// Loading the page: outside stylesheets come after `load`, so a host that never answers holds
// nothing back; the Content-Security-Policy with the host's nonce blocks injected script.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "frontend/user/page_fixture.hpp"
#include "shared/embedded_files.hpp"
#include "user/window/page_document.hpp"

namespace launcher::testing {
namespace {

using nlohmann::json;

// Accepts connections on 127.0.0.1 and never reads or writes: a TLS handshake with it hangs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        if (stopping_) {
          close(client);
          return;
        }
        accepted_++;
        held_.push_back(client);
      }
    });
  }
  ~SilentServer() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : held_) close(c);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::vector<int> held_;
  std::thread thread_;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(PageLoading, HangingStylesheetHostHoldsNothingBack) {
  ASSERT_TRUE(page_gui_error.empty()) << page_gui_error;
  SilentServer silent;
  std::string html = page_with_fresh_nonce(embedded::frontend_page_html);
  const std::string host = "https://127.0.0.1:" + std::to_string(silent.port());
  ASSERT_NE(html.find("https://cdnjs.cloudflare.com"), std::string::npos);
  ASSERT_NE(html.find("https://fonts.googleapis.com"), std::string::npos);
  html = replace_all(html, "https://cdnjs.cloudflare.com", host);
  html = replace_all(html, "https://fonts.googleapis.com", host);
  // No stylesheet link in the document itself.
  ASSERT_EQ(html.find("<link"), std::string::npos);

  PageOptions options;
  options.fake_clock = false;  // the page inserts the stylesheets from a timer after `load`
  PageHarness page(options);
  auto start = std::chrono::steady_clock::now();
  // A link in the head would hold the load for 20 s and more; allow a loaded machine its time,
  // far below that.
  ASSERT_TRUE(page.load(html, std::chrono::seconds(8)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(8));
  page.boot(basic_boot_record());
  EXPECT_EQ(page.eval("return document.getElementById('project-title').textContent;"), "Korvex Project");
  // The stylesheets were asked for, after the load, and still hang.
  ASSERT_TRUE(page.wait_for("return document.querySelectorAll('link[rel=stylesheet]').length === 2;"));
  page.pump(std::chrono::milliseconds(300));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (silent.accepted() == 0 && std::chrono::steady_clock::now() < deadline) page.pump(std::chrono::milliseconds(50));
  EXPECT_GT(silent.accepted(), 0);
  // The text glyphs stand in for the icon font.
  EXPECT_EQ(page.eval("return document.documentElement.classList.contains('icons-ready');"), false);
  EXPECT_NE(page.eval("return getComputedStyle(document.querySelector('#win-close .ico-fb')).display;"), "none");
  EXPECT_EQ(page.eval("return getComputedStyle(document.querySelector('#win-close .ico i')).display;"), "none");
}

TEST_F(PageTest, ContentSecurityPolicyBlocksInjectedScript) {
  auto csp = js("return document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content;");
  ASSERT_TRUE(csp.is_string());
  const std::string policy = csp.get<std::string>();
  for (const char* part : {"default-src 'none'", "frame-src 'none'", "base-uri 'none'", "form-action 'none'",
                           "img-src data: https:", "connect-src http: https:"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(policy.find(std::string(kPageNoncePlaceholder)), std::string::npos);
  // The page's own script ran under its nonce; injected handlers and scripts do not.
  EXPECT_EQ(js("return typeof window.LauncherUI.boot;"), "function");
  js("var d = document.createElement('div');"
     "d.innerHTML = '<img src=\"data:,x\" onerror=\"window.ipc.postMessage(1)\"><svg onload=\"window.ipc.postMessage(2)\"></svg>';"
     "document.body.appendChild(d);"
     "var s = document.createElement('script'); s.textContent = 'window.ipc.postMessage(3)'; document.body.appendChild(s);");
  page->pump(std::chrono::milliseconds(300));
  EXPECT_TRUE(page->messages().empty());
  EXPECT_EQ(js("return document.querySelectorAll('[onclick], [onload], [onerror]').length;"), 2);
  EXPECT_EQ(js("var html = document.documentElement.outerHTML; return /\\son[a-z]+=/.test(html.slice(0, html.indexOf('<div><img')));"),
            false);
}

TEST(PageLoading, WithoutTheBridgeThePageStillRenders) {
  ASSERT_TRUE(page_gui_error.empty()) << page_gui_error;
  PageOptions options;
  options.bridge = false;
  PageHarness page(options);
  ASSERT_TRUE(page.load_page());
  page.boot(basic_boot_record());
  EXPECT_EQ(page.eval("return typeof window.ipc;"), "undefined");
  EXPECT_EQ(page.eval("document.getElementById('win-close').click(); document.getElementById('btn-play-game').click();"
                      "return document.getElementById('btn-play-game').textContent;"),
            "\u25B6Play");
  // With nobody to ask, the page fetches a feed itself; the browser refuses a plain-http address
  // under the page's https one, and the page shows its error block.
  nlohmann::json r = basic_boot_record();
  r["newsFeedUrl"] = "http://127.0.0.1:9/news.json";
  r["changelogFeedUrl"] = "  ";
  page.boot(r);
  ASSERT_TRUE(page.wait_for("return !!document.querySelector('#news-container .feed-error');"));
  EXPECT_EQ(page.eval("return document.querySelector('#changelog-container .feed-line').textContent;"),
            "Change log for the selected language is unavailable.");
}

// The labels that show any text, by their key.
const char* kFilledLabels =
    "return Array.prototype.filter.call(document.querySelectorAll('[data-i18n], [data-i18n-html]'),"
    "  function (e) { return e.textContent !== ''; })"
    ".map(function (e) { return e.getAttribute('data-i18n') || e.getAttribute('data-i18n-html'); });";

// Until the boot record brings the language table, no label shows anything, least of all its key
// (a preview reload shows the window meanwhile).
TEST(PageLoading, NoLabelShowsATextBeforeBoot) {
  ASSERT_TRUE(page_gui_error.empty()) << page_gui_error;
  PageHarness page;
  ASSERT_TRUE(page.load_page());
  page.pump(std::chrono::milliseconds(100));
  EXPECT_EQ(page.eval(kFilledLabels), json::array());
  EXPECT_EQ(page.eval("return document.getElementById('settings-btn-launcher').title;"), "");
  EXPECT_EQ(page.eval("return document.getElementById('file-list').hasAttribute('data-empty-text');"), false);
  page.boot(basic_boot_record());
  EXPECT_EQ(page.eval("return document.querySelector('#full-update-btn .btn-label').textContent;"),
            "Full file check");
  EXPECT_EQ(page.eval("return document.querySelectorAll('[data-i18n]').length > 20;"), true);
}

// Nor does anything that reaches the page before its boot record: a language switch or a patch
// (a reloaded document that the program patched too early) changes nothing, and the boot then shows
// its own language and an idle page.
TEST(PageLoading, APatchBeforeBootChangesNothing) {
  ASSERT_TRUE(page_gui_error.empty()) << page_gui_error;
  PageHarness page;
  ASSERT_TRUE(page.load_page());
  page.patch({{"setLang", "ru"}});
  page.patch({{"updateRunning", true}, {"statusText", "Busy"}, {"filesCount", "3 / 4"}});
  page.eval("window.LauncherUI.setLang('uk');");
  EXPECT_EQ(page.eval(kFilledLabels), json::array());
  EXPECT_EQ(page.eval("return document.getElementById('launcher-bottom-activity').textContent;"), "");
  EXPECT_EQ(page.eval("return document.getElementById('downloaded-files-count').textContent;"), "-- / --");
  page.boot(basic_boot_record());
  EXPECT_EQ(page.eval("return document.querySelector('#full-update-btn .btn-label').textContent;"),
            "Full file check");
  EXPECT_EQ(page.eval("return document.getElementById('update-game-btn').hidden;"), false);
  EXPECT_EQ(page.eval("return document.getElementById('cancel-download-btn').hidden;"), true);
}

// A page edited in preview mode may lack the title or the version: the rest of the boot still
// happens.
TEST(PageLoading, BootWithoutTheTitleOrTheVersionStillRendersTheRest) {
  ASSERT_TRUE(page_gui_error.empty()) << page_gui_error;
  const std::string title = "<div id=\"project-title\">Launcher</div>";
  const std::string version = "<div id=\"version-text\"></div>";
  const std::string page_html = page_with_fresh_nonce(embedded::frontend_page_html);
  ASSERT_NE(page_html.find(title), std::string::npos);
  ASSERT_NE(page_html.find(version), std::string::npos);
  struct Case {
    const char* name;
    std::vector<std::string> removed;
  } cases[] = {{"no title", {title}}, {"no version", {version}}, {"neither", {title, version}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string html = page_html;
    for (const auto& element : c.removed) html = replace_all(html, element, "");
    PageHarness page;
    ASSERT_TRUE(page.load(html));
    page.boot(basic_boot_record());
    page.patch({{"logText", "From an earlier boot"}, {"statusText", "Busy"}});
    json record = basic_boot_record();
    record["serverPanel"] = true;
    page.boot(record);
    EXPECT_EQ(page.eval("return document.title;"), "Korvex Project");
    EXPECT_EQ(page.eval("return document.querySelector('.accountLink').hidden;"), false);
    EXPECT_EQ(page.eval("return document.querySelector('#news-container').children.length > 0;"), true);
    EXPECT_EQ(page.eval("return document.querySelector('#changelog-container').children.length > 0;"), true);
    EXPECT_EQ(page.eval("return !!document.getElementById('btn-play-game');"), true);
    EXPECT_EQ(page.eval("return document.getElementById('server-panel').classList.contains('is-visible');"), true);
    EXPECT_EQ(page.eval("return window.__mirrorBoot && window.__mirrorBoot.updateMirrors.length;"), 2);
    EXPECT_EQ(page.eval("return document.getElementById('mirror-server-btn').hidden;"), false);
    EXPECT_EQ(page.eval("return document.getElementById('launcher-bottom-activity').textContent;"), "");
    page.eval("document.getElementById('details-panel-toggle').click(); window.__clock.frames(1);");
    EXPECT_EQ(page.eval("return document.getElementById('log-text').textContent;"), "");
  }
}

}  // namespace
}  // namespace launcher::testing
