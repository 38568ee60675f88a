#include "user/feeds/home_hero_servers_task.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/env_map.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/process_runner.hpp"
#include "user/feeds/hero_servers_address.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::PathFault;
using testing::TempDir;

TEST(HeroServersAddressTest, LanguageEntersOnlyTheSitesOwnServiceAddress) {
  struct Case {
    const char* panel;
    const char* site;
    const char* lang;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"", "https://site.example/", "uk", "https://site.example/uk/api/home-hero-servers"},
      {"  ", " https://site.example// ", "ru", "https://site.example/ru/api/home-hero-servers"},
      // The site's standard address, one more "/" at its end: still the site's, so the language goes in.
      {"https://site.example/api/home-hero-servers/", "https://site.example", "en",
       "https://site.example/en/api/home-hero-servers"},
      // Any other address is used as it is, in every language.
      {"https://panel.example/api/home-hero-servers", "https://site.example", "en",
       "https://panel.example/api/home-hero-servers"},
      {" https://panel.example/servers/ ", "", "uk", "https://panel.example/servers"},
      // Compared byte for byte.
      {"https://SITE.example/api/home-hero-servers", "https://site.example", "en",
       "https://SITE.example/api/home-hero-servers"},
      {"/", "/", "en", std::nullopt},
      {"", "", "en", std::nullopt},
  };
  for (const Case& c : cases) {
    LauncherBundle bundle;
    bundle.home_hero_servers_url = c.panel;
    bundle.site_url = c.site;
    EXPECT_EQ(hero_servers_address(bundle, c.lang), c.address) << c.panel << " | " << c.site;
  }
}

TEST(HeroServersAddressTest, PanelIsOnWhenEitherAddressIsNotBlank) {
  LauncherBundle bundle;
  bundle.site_url = " \t";
  EXPECT_FALSE(server_panel_enabled(bundle));
  bundle.home_hero_servers_url = "https://panel.example/x";
  EXPECT_TRUE(server_panel_enabled(bundle));
  bundle.home_hero_servers_url = "";
  bundle.site_url = "/";  // not blank: the panel is on, though no address can be formed
  EXPECT_TRUE(server_panel_enabled(bundle));
}

TEST(LanguageNotifierTest, SignalsGivenWhileNotWaitingCountAsOnePendingSignal) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  LanguageNotifier notifier(io.get_executor());
  // True when the notifier ends the wait, false when the timer does.
  auto race = [&](std::chrono::milliseconds limit) {
    auto waited = asio::co_spawn(
        io,
        [&notifier, limit]() -> asio::awaitable<bool> {
          asio::steady_timer timer(co_await asio::this_coro::executor, limit);
          auto first = co_await (notifier.wait() || timer.async_wait(asio::use_awaitable));
          co_return first.index() == 0;
        },
        asio::use_future);
    io.restart();
    io.run();
    return waited.get();
  };
  notifier.notify();
  notifier.notify();
  notifier.notify();
  EXPECT_TRUE(race(200ms));
  EXPECT_FALSE(race(200ms));  // the three were one
  // A signal from another thread ends a wait in progress.
  std::thread signaller([&] {
    std::this_thread::sleep_for(50ms);
    notifier.notify();
  });
  EXPECT_TRUE(race(60'000ms));
  signaller.join();
}

// Runs the task on a runtime of its own and collects the events it sends.
class HeroServersTaskTest : public ::testing::Test {
 protected:
  HeroServersTaskTest() : server_(dir_.path()) {
    auto [sender, receiver] = make_ui_event_channel();
    sender_ = std::move(sender);
    receiver_.emplace(std::move(receiver));
  }

  void start(const std::string& language = "ru", std::chrono::steady_clock::duration period = 1h) {
    LauncherSettings initial;
    initial.language = language;
    settings_ =
        std::make_shared<SharedSettings>(initial, testing::env_from({{"APPDATA", (dir_ / "roaming").string()}}));
    notifier_ = std::make_shared<LanguageNotifier>(runtime_.io().get_executor());
    start_home_hero_servers_task(runtime_, bundle_, settings_, sender_, notifier_,
                                 HeroServersOptions{.period = period});
  }

  // The task's frames hold the last notifiers; they go with the runtime's io_context.
  ~HeroServersTaskTest() override { notifier_.reset(); }

  // The next event, waiting up to 20 s.
  std::optional<UiEvent> next_event() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto event = receiver_->try_receive()) return event;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // Waits up to 20 s until the server has seen `count` requests.
  bool wait_for_requests(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (server_.requests().size() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  TempDir dir_;
  HttpTestServer server_;
  LauncherBundle bundle_;
  UiEventSender sender_;
  std::optional<UiEventReceiver> receiver_;
  SharedSettingsPtr settings_;
  std::shared_ptr<LanguageNotifier> notifier_;
  Runtime runtime_{2, 4};  // last: stops before the rest goes
};

TEST_F(HeroServersTaskTest, EachAnswerBecomesItsEvent) {
  struct Case {
    const char* name;
    PathFault fault;
    bool is_error;
    std::string text_or_document;  // the error text's start, or the document sent on
    bool logged;
  };
  const std::vector<Case> cases = {
      {"document", PathFault{.body = R"({"servers":[{"name":"Север","state":"online"}]})"}, false,
       R"({"servers":[{"name":"Север","state":"online"}]})", false},
      {"unavailable", PathFault{.body = R"({"error":"unavailable","servers":[]})"}, true, "unavailable", false},
      {"other-error", PathFault{.body = R"({"error":"maintenance"})"}, false, R"({"error":"maintenance"})", false},
      {"error-true", PathFault{.body = R"({"error":true})"}, false, R"({"error":true})", false},
      {"array", PathFault{.body = R"(["unavailable"])"}, false, R"(["unavailable"])", false},
      {"503", PathFault{.status = 503}, true, "HTTP 503 Service Unavailable", true},
      {"503-cut", PathFault{.status = 503, .cut_after = 10, .body = std::string(1000, 'e')}, true,
       "HTTP 503 Service Unavailable", true},
      {"html", PathFault{.body = "<!doctype html><p>hi</p>"}, true, "", true},
      {"endless", PathFault{.endless = true}, true, "error reading response body for url", true},
  };
  for (const Case& c : cases) server_.set_fault(std::string("/") + c.name + "/api/home-hero-servers", c.fault);
  // One task per case, each through its own panel address.
  LogCapture log({logging::kHomeHeroServers});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bundle_.home_hero_servers_url = server_.url(std::string("/") + c.name + "/api/home-hero-servers");
    bundle_.site_url = "";
    start();
    auto event = next_event();
    ASSERT_TRUE(event.has_value());
    if (c.is_error) {
      const auto* error = event->get_if<UiEvent::HeroServersError>();
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->text.rfind(c.text_or_document, 0), 0U) << error->text;
    } else {
      const auto* servers = event->get_if<UiEvent::HeroServers>();
      ASSERT_NE(servers, nullptr);
      EXPECT_EQ(servers->value, nlohmann::json::parse(c.text_or_document));
    }
  }
  // Failures alone are logged, at debug level, with the address and the text.
  std::vector<std::string> logged;
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.level, spdlog::level::debug);
    logged.push_back(r.message);
  }
  std::vector<std::string> expected_prefixes;
  for (const Case& c : cases) {
    if (c.logged) {
      expected_prefixes.push_back("home-hero-servers (" +
                                  server_.url(std::string("/") + c.name + "/api/home-hero-servers") +
                                  "): " + c.text_or_document);
    }
  }
  ASSERT_EQ(logged.size(), expected_prefixes.size());
  for (size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(logged[i].rfind(expected_prefixes[i], 0), 0U) << logged[i];
  EXPECT_NE(logged.back().find("larger than the limit of 2097152 bytes"), std::string::npos) << logged.back();

  // Every request carries the two headers.
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), HERO_SERVERS_USER_AGENT);
    EXPECT_EQ(request.header("User-Agent").rfind("KorvexUpdater/1.0 (home-hero-servers; +", 0), 0U);
  }
}

TEST_F(HeroServersTaskTest, ALanguageChangeDuringARequestWakesTheNextWaitAndUsesTheNewLanguage) {
  bundle_.site_url = server_.base_url();
  bundle_.home_hero_servers_url = server_.url("/api/home-hero-servers");  // the site's own: language goes in
  server_.set_fault("/ru/api/home-hero-servers", PathFault{.delay = 800ms, .body = R"({"lang":"ru"})"});
  server_.set_fault("/en/api/home-hero-servers", PathFault{.body = R"({"lang":"en"})"});
  start("ru");

  ASSERT_TRUE(wait_for_requests(1));
  // The player switches the language while the Russian request is under way, and the dispatcher
  // signals more than once.
  ASSERT_TRUE(settings_->update([](LauncherSettings& s) { s.language = "en"; }).ok());
  notifier_->notify();
  notifier_->notify();
  notifier_->notify();

  auto first = next_event();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->is<UiEvent::HeroServers>());
  EXPECT_EQ(first->get_if<UiEvent::HeroServers>()->value["lang"], "ru");  // the cycle ends in the old language

  auto second = next_event();  // the period is an hour: only the stored signal can start this cycle
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->is<UiEvent::HeroServers>());
  EXPECT_EQ(second->get_if<UiEvent::HeroServers>()->value["lang"], "en");

  // The three signals were one: no third cycle follows.
  std::this_thread::sleep_for(300ms);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].path, "/ru/api/home-hero-servers");
  EXPECT_EQ(requests[1].path, "/en/api/home-hero-servers");
}

TEST_F(HeroServersTaskTest, CyclesRepeatAfterThePeriod) {
  bundle_.site_url = server_.base_url();
  server_.set_fault("/en/api/home-hero-servers", PathFault{.body = "{}"});
  start("uk-UA", 50ms);  // not a table code: normalised to English
  ASSERT_TRUE(wait_for_requests(3));
  for (const auto& request : server_.requests()) EXPECT_EQ(request.path, "/en/api/home-hero-servers");
}

TEST_F(HeroServersTaskTest, WithoutAnAddressItOnlyWaits) {
  bundle_.site_url = "/";
  start("ru", 20ms);
  notifier_->notify();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(receiver_->try_receive().has_value());
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace launcher
