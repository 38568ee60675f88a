// The launcher without its window (the headless driver, a process of its own) against real nginx:
// the start-up, the server choice, the controller, the update engine and the game start working
// together over loopback HTTP and HTTPS, the way a player's commands drive them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/headless_driver_process.hpp"
#include "support/http_test_server.hpp"
#include "support/nginx_server.hpp"
#include "support/process_runner.hpp"
#include "support/recording_script.hpp"
#include "support/release_builder.hpp"
#include "support/test_certificates.hpp"
#include "user/i18n/translation.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::driver_command;
using testing::DriverProcess;
using testing::NginxOptions;
using testing::NginxServer;
using testing::ReleaseFile;
using testing::ReleaseOptions;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Generous: a loaded 2-core machine may be slow, but these never pass without the awaited event.
constexpr milliseconds kEventLimit = seconds(60);

struct Mirror {
  std::string name;
  std::string url;
};

// The bundle the driver reads in place of the built-in one: its update servers and manifest key.
std::string bundle_toml(const std::vector<Mirror>& servers, const std::string& key) {
  std::string text = "updater_version = \"1.0.29\"\nproject_name = \"Korvex Project (end-to-end)\"\nsite_url = \"\"\n";
  text += "update_server_url = \"" + servers.front().url + "\"\nmirrors = [";
  for (size_t i = 1; i < servers.size(); ++i) text += (i > 1 ? ", \"" : "\"") + servers[i].url + "\"";
  text += "]\nmanifest_public_key = \"" + key + "\"\n";
  for (const auto& s : servers) text += "\n[[update_mirrors]]\nname = \"" + s.name + "\"\nurl = \"" + s.url + "\"\n";
  return text;
}

std::string config_toml(const fs::path& game, const fs::path& client) {
  return "[updater]\nversion = \"1.0.0\"\n"
         "[server]\nupdate_server_url = \"\"\nmirrors = []\nmanifest_public_key = \"\"\n"
         "[game]\ngame_path = \"" +
         game.string() +
         "\"\ncheck_on_start = false\nauto_start_game = false\n"
         "game_exe = \"" +
         client.string() +
         "\"\n"
         "[network]\nproxy = \"\"\nconnect_timeout_sec = 5\nread_timeout_sec = 20\nmax_parallel_downloads = 4\n"
         "dns_override = \"\"\n";
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Every regular file below a folder, relative, '/'-separated.
std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), folder).generic_string());
  }
  return out;
}

bool is_final(const json& e) {
  const std::string name = e["event"];
  return name == "Done" || name == "Cancelled" || name == "Error" || name == "MirrorError";
}

class UpdateRun : public ::testing::Test {
 protected:
  UpdateRun() {
    fs::create_directories(site_ / "release");
    fs::create_directories(game_);
    testing::write_file(dir_ / "config.toml", config_toml(game_, client_.path()));
  }

  // Writes the release below the served folder for the server address `base` ("…/release").
  void publish(const std::vector<ReleaseFile>& files, const std::string& base, ReleaseOptions options = {}) {
    options.server_url = base;
    testing::write_classic_release(site_ / "release", files, options);
  }

  NginxServer& serve(NginxOptions options = {}) {
    options.root = site_.path();
    server_ = std::make_unique<NginxServer>(std::move(options));
    return *server_;
  }

  // Starts the driver with this bundle and waits until the controller has started (its MirrorState).
  DriverProcess& start_driver(const std::vector<Mirror>& servers,
                              const std::string& key = testing::test_public_key_hex()) {
    testing::write_file(dir_ / "bundle.toml", bundle_toml(servers, key));
    testing::DriverProcessOptions options;
    options.binary = HEADLESS_DRIVER_BINARY;
    options.cwd = dir_.path();
    options.env_set = {{"HOME", (dir_ / "home").string()},
                       {"HEADLESS_DRIVER_BUNDLE_FILE", (dir_ / "bundle.toml").string()},
                       {"HEADLESS_DRIVER_BACKOFF_SCALE", "0.02"}};
    if (!ca_pem_.empty()) {
      testing::write_file(dir_ / "ca.pem", ca_pem_);
      options.env_set["HEADLESS_DRIVER_EXTRA_CA_FILE"] = (dir_ / "ca.pem").string();
    }
    options.env_unset = {"APPDATA",        "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                         "XDG_CACHE_HOME", "LC_ALL",       "LC_MESSAGES",     "LANG",
                         "http_proxy",     "https_proxy",  "HTTPS_PROXY",     "all_proxy",
                         "ALL_PROXY",      "no_proxy",     "NO_PROXY"};
    started_at_ = Clock::now();
    driver_ = std::make_unique<DriverProcess>(std::move(options));
    return *driver_;
  }

  // Sends a command that starts a job and waits for the job's final event; returns its index. The
  // previous job sends its final event just before its task ends, and until then the controller
  // answers that a job is running: the command is sent again then, as a player would click again.
  size_t run_job(const json& command) {
    auto started_or_busy = [](const json& e) {
      return e["event"] == "UpdateRunning" || (e["event"] == "Log" && e["text"] == "__qvi18n:launcherUpdateRunning");
    };
    for (int attempt = 0; attempt < 200; ++attempt) {
      const size_t from = driver_->event_count();
      driver_->send(command);
      auto answer = driver_->wait_for(started_or_busy, kEventLimit, from);
      if (!answer) break;
      if (event_at(*answer)["event"] != "UpdateRunning") {
        std::this_thread::sleep_for(milliseconds(25));
        continue;
      }
      auto done = driver_->wait_for(is_final, kEventLimit, *answer);
      if (done) return *done;
      break;
    }
    ADD_FAILURE() << "no final event for " << command.dump() << "\n" << driver_->transcript() << driver_->log();
    return driver_->event_count();
  }
  json event_at(size_t index) const {
    auto events = driver_->events();
    return index < events.size() ? events[index] : json{{"event", "(none)"}};
  }
  std::string final_name(size_t index) const { return event_at(index)["event"]; }

  // Ends the driver as the window's close does and checks that it ends in an orderly way.
  void exit_driver() {
    driver_->send(driver_command("exit"));
    auto code = driver_->finish(seconds(30));
    ASSERT_TRUE(code.has_value()) << "the driver did not end";
    EXPECT_EQ(*code, 0) << driver_->log();
    EXPECT_TRUE(driver_->bad_lines().empty());
  }

  void expect_installed(const std::vector<ReleaseFile>& files) {
    for (const auto& f : files) {
      std::string rel = f.path;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      EXPECT_EQ(testing::read_file(game_ / rel), f.content) << rel;
    }
  }

  static json check(bool full_scan) { return driver_command("start_check", {{"full_scan", full_scan}}); }

  TempDir dir_;
  TempDir site_;
  fs::path game_ = dir_ / "game";
  testing::RecordingScript client_{dir_ / "client.sh"};
  std::string ca_pem_;
  std::unique_ptr<NginxServer> server_;
  std::unique_ptr<DriverProcess> driver_;
  Clock::time_point started_at_;
};

const std::vector<ReleaseFile> kFiles = {
    {"system\\qv.exe", random_bytes(200 * 1024, 1)},
    {"data\\maps\\town.map", std::string(64 * 1024, 'm')},
    {"readme.txt", "Korvex test release\n"},
};

// Plain HTTP and HTTPS with the test CA: install, up to date, repair, files the release does not own.
class UpdateRunOverScheme : public UpdateRun, public ::testing::WithParamInterface<bool> {};

TEST_P(UpdateRunOverScheme, InstallsChecksAndRepairsTheGameFolder) {
  NginxOptions options;
  if (GetParam()) {
    testing::TestCertificates certs = testing::make_test_certificates();
    ca_pem_ = certs.ca_pem;
    options.tls = certs;
  }
  NginxServer& server = serve(options);
  const std::string base = server.url("/release");
  publish(kFiles, base);
  testing::write_file(game_ / "screenshots/shot1.png", "not the release's");

  DriverProcess& driver = start_driver({{"Main", base}});
  ASSERT_TRUE(driver.wait_for_event("MirrorState", kEventLimit)) << driver.log();

  // A fresh folder: every file is fetched, checked and put in place.
  size_t done = run_job(check(false));
  ASSERT_EQ(final_name(done), "Done") << driver.transcript() << driver.log();
  expect_installed(kFiles);
  EXPECT_EQ(testing::read_file(game_ / "screenshots/shot1.png"), "not the release's");
  std::set<std::string> expected{"system/qv.exe", "data/maps/town.map", "readme.txt", "screenshots/shot1.png"};
  EXPECT_EQ(files_below(game_), expected) << "temporary files were left behind";

  // Again: nothing to fetch.
  size_t before = driver.event_count();
  done = run_job(check(false));
  ASSERT_EQ(final_name(done), "Done") << driver.transcript();
  auto up_to_date = driver.wait_for(
      [](const json& e) { return e["event"] == "Status" && e["text"] == "__qvi18n:launcherClientUpToDate"; },
      milliseconds(0), before);
  EXPECT_TRUE(up_to_date && *up_to_date < done) << driver.transcript();
  EXPECT_FALSE(driver.wait_for_event("FileStarted", milliseconds(0), before)) << driver.transcript();

  // A file changed in place (same size): the full check finds it and fetches it again.
  std::string broken = kFiles[0].content;
  broken[1000] = static_cast<char>(broken[1000] ^ 0x5a);
  testing::write_file(game_ / "system/qv.exe", broken);
  before = driver.event_count();
  done = run_job(check(true));
  ASSERT_EQ(final_name(done), "Done") << driver.transcript() << driver.log();
  expect_installed(kFiles);
  auto refetched = driver.wait_for([](const json& e) { return e["event"] == "FileStarted"; }, milliseconds(0), before);
  ASSERT_TRUE(refetched) << driver.transcript();
  EXPECT_NE(event_at(*refetched)["path"].get<std::string>().find("qv.exe"), std::string::npos);
  EXPECT_EQ(testing::read_file(game_ / "screenshots/shot1.png"), "not the release's");
  EXPECT_EQ(files_below(game_), expected);

  exit_driver();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, UpdateRunOverScheme, ::testing::Values(false, true), [](const auto& param_info) {
  return param_info.param ? std::string("Https") : std::string("Http");
});

TEST_F(UpdateRun, TheAutomaticChoiceSkipsADeadFirstServer) {
  NginxServer& server = serve();
  const std::string alive = server.url("/release");
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/release";
  publish(kFiles, alive);

  DriverProcess& driver = start_driver({{"Dead", dead}, {"Alive", alive}});
  auto ready = driver.wait_for_event("SourceReady", kEventLimit);
  ASSERT_TRUE(ready) << driver.log();
  EXPECT_EQ(event_at(*ready)["label"], "Alive");
  auto state = driver.wait_for_event("MirrorState", kEventLimit);
  ASSERT_TRUE(state) << driver.log();
  EXPECT_EQ(event_at(*state)["active_url"], alive);

  size_t done = run_job(check(false));
  ASSERT_EQ(final_name(done), "Done") << driver.transcript() << driver.log();
  expect_installed(kFiles);
  exit_driver();
}

TEST_F(UpdateRun, WithEveryServerDeadThePrimaryIsUsedAfterTheWaitAndTheJobOffersTheServers) {
  const int port1 = testing::closed_loopback_port();
  int port2 = testing::closed_loopback_port();
  while (port2 == port1) port2 = testing::closed_loopback_port();
  const std::string dead1 = "http://127.0.0.1:" + std::to_string(port1) + "/release";
  const std::string dead2 = "http://127.0.0.1:" + std::to_string(port2) + "/release";

  DriverProcess& driver = start_driver({{"First", dead1}, {"Second", dead2}});
  auto ready = driver.wait_for_event("SourceReady", kEventLimit);
  ASSERT_TRUE(ready) << driver.log();
  const auto waited = Clock::now() - started_at_;
  // The choice waits 4 s for an answer before it falls back to the primary server.
  EXPECT_GE(waited, milliseconds(3500));
  EXPECT_LE(waited, seconds(30));
  EXPECT_EQ(event_at(*ready)["label"], "First");
  auto state = driver.wait_for_event("MirrorState", kEventLimit);
  ASSERT_TRUE(state);
  EXPECT_EQ(event_at(*state)["active_url"], dead1);
  EXPECT_NE(driver.log().find("Ни один сервер не ответил, используем основной из конфига"), std::string::npos);

  size_t done = run_job(check(false));
  ASSERT_EQ(final_name(done), "MirrorError") << driver.transcript() << driver.log();
  json error = event_at(done);
  EXPECT_FALSE(error["error"].get<std::string>().empty());
  EXPECT_EQ(error["mirrors"],
            json::parse(R"([{"name":"First","url":")" + dead1 + R"("},{"name":"Second","url":")" + dead2 + R"("}])"));
  EXPECT_TRUE(files_below(game_).empty());
  exit_driver();
}

TEST_F(UpdateRun, AManifestSignedWithAnotherKeyIsRefusedAndNothingIsWritten) {
  NginxServer& server = serve();
  const std::string base = server.url("/release");
  ReleaseOptions options;
  options.seed_hex = std::string(64, '7');
  ASSERT_NE(testing::public_key_hex_of_seed(options.seed_hex), testing::test_public_key_hex());
  publish(kFiles, base, options);
  testing::write_file(game_ / "readme.txt", "the player's old copy");

  DriverProcess& driver = start_driver({{"Main", base}});
  ASSERT_TRUE(driver.wait_for_event("MirrorState", kEventLimit)) << driver.log();
  size_t done = run_job(check(false));
  ASSERT_EQ(final_name(done), "Error") << driver.transcript() << driver.log();
  EXPECT_EQ(event_at(done)["text"], "Подпись манифеста НЕДЕЙСТВИТЕЛЬНА. Возможно, файлы были изменены.");
  EXPECT_EQ(files_below(game_), std::set<std::string>{"readme.txt"});
  EXPECT_EQ(testing::read_file(game_ / "readme.txt"), "the player's old copy");
  EXPECT_FALSE(driver.wait_for_event("FileStarted", milliseconds(0))) << driver.transcript();
  exit_driver();
}

TEST_F(UpdateRun, PlayAfterACheckStartsTheClientOnceInTheGameFolderAndReapsIt) {
  NginxServer& server = serve();
  const std::string base = server.url("/release");
  publish(kFiles, base);

  DriverProcess& driver = start_driver({{"Main", base}});
  ASSERT_TRUE(driver.wait_for_event("MirrorState", kEventLimit)) << driver.log();
  size_t done = run_job(check(false));
  ASSERT_EQ(final_name(done), "Done") << driver.transcript() << driver.log();
  EXPECT_FALSE(client_.ran()) << "a check alone must not start the game";

  // The check button does not count as verified for Play: Play checks again (up to date), then starts.
  done = run_job(driver_command("start_game"));
  ASSERT_EQ(final_name(done), "Done") << driver.transcript() << driver.log();
  auto record = client_.wait_for_record();
  ASSERT_TRUE(record) << driver.log();
  EXPECT_EQ(record->cwd, fs::canonical(game_).string());
  EXPECT_TRUE(record->args.empty());
  EXPECT_TRUE(testing::child_collected(record->pid, seconds(20), driver.pid())) << "the client was left a zombie";

  // Verified by Play: the next Play starts the client at once, without a job.
  size_t before = driver.event_count();
  for (int attempt = 0; attempt < 200; ++attempt) {
    before = driver.event_count();
    driver.send(driver_command("start_game"));
    auto answer = driver.wait_for_event("Log", kEventLimit, before);
    ASSERT_TRUE(answer) << driver.transcript();
    if (event_at(*answer)["text"] != "__qvi18n:launcherUpdateRunning") {  // else the job had not quite ended
      // The driver runs without LANG, so the settings' language is English.
      EXPECT_EQ(event_at(*answer)["text"], tr("en", "launcherPlaySkipRecheckLog"));
      break;
    }
    std::this_thread::sleep_for(milliseconds(25));
  }
  auto deadline = Clock::now() + seconds(30);
  while (client_.runs() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(client_.runs(), 2) << driver.log();
  exit_driver();
  EXPECT_EQ(client_.runs(), 2);
  EXPECT_FALSE(driver.wait_for_event("UpdateRunning", milliseconds(0), before)) << driver.transcript();
}

TEST_F(UpdateRun, CancelStopsALargeDownloadQuicklyAndTheNextCheckResumesFromTheChunkCache) {
  NginxOptions nginx;
  nginx.limit_rate = "256k";
  NginxServer& server = serve(nginx);
  const std::string base = server.url("/release");
  constexpr size_t kChunk = 64 * 1024;
  constexpr size_t kChunks = 32;
  const std::vector<ReleaseFile> files = {{"system\\big.pak", random_bytes(kChunks * kChunk, 7)}};
  ReleaseOptions options;
  options.chunked = true;
  options.chunk_size = kChunk;
  publish(files, base, options);
  auto chunk_requests = [&server] {
    size_t n = 0;
    for (const auto& e : server.access_log()) n += e.uri.find("/release/game/data/") == 0 && e.status == 200;
    return n;
  };

  DriverProcess& driver = start_driver({{"Main", base}});
  ASSERT_TRUE(driver.wait_for_event("MirrorState", kEventLimit)) << driver.log();
  const size_t from = driver.event_count();
  driver.send(check(false));
  // A few chunks are in (about a quarter of a second each at this rate), the rest still to come.
  auto deadline = Clock::now() + seconds(60);
  while (chunk_requests() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
  ASSERT_GE(chunk_requests(), 3U) << driver.transcript() << driver.log();
  ASSERT_FALSE(driver.wait_for(is_final, milliseconds(0), from)) << driver.transcript();

  const auto cancel_sent = Clock::now();
  driver.send(driver_command("cancel_update"));
  auto cancelled = driver.wait_for(is_final, seconds(30), from);
  ASSERT_TRUE(cancelled) << driver.transcript() << driver.log();
  EXPECT_EQ(final_name(*cancelled), "Cancelled") << driver.transcript();
  EXPECT_LE(Clock::now() - cancel_sent, seconds(3));
  const size_t fetched_before = chunk_requests();
  ASSERT_LT(fetched_before, kChunks);

  // The next check, at full speed: the chunks already fetched come from the chunk cache.
  server.set_throttled(false);
  size_t done = run_job(check(false));
  ASSERT_EQ(final_name(done), "Done") << driver.transcript() << driver.log();
  // One cancel, one Cancelled: whatever the cancelled job still sent came before the next job's end.
  size_t cancelled_events = 0;
  for (size_t i = from; i < done; ++i) cancelled_events += final_name(i) == "Cancelled";
  EXPECT_EQ(cancelled_events, 1U) << driver.transcript();
  expect_installed(files);
  EXPECT_EQ(files_below(game_), std::set<std::string>{"system/big.pak"});
  const size_t fetched_after = chunk_requests() - fetched_before;
  EXPECT_LT(fetched_after, kChunks) << "nothing was reused from the cancelled run";
  EXPECT_GE(fetched_after, 1U);
  exit_driver();
}

}  // namespace
}  // namespace launcher
