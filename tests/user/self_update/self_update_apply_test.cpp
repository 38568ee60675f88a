#include "user/self_update/self_update_apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "platform/update_publication.hpp"
#include "platform/staging_file.hpp"
#include "shared/os_error.hpp"
#include "shared/sha256_file.hpp"
#include "support/release_builder.hpp"
#include "support/child_process.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/process_runner.hpp"
#include "support/ui_event_access.hpp"
#include "user/runtime/logging.hpp"
#include "user/runtime/runtime.hpp"
#include "user/self_update/self_update_staging.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::PathFault;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const testing::TestCertificates& certificates() {
  static const testing::TestCertificates certs = testing::make_test_certificates();
  return certs;
}

// The stand-in program with a version marker appended: still the same program, reporting `version`.
std::string stand_in(const std::string& version) {
  return read_file(SELF_UPDATE_STAND_IN_BINARY) + "\nSTAND-IN-VERSION:" + version + "\n";
}

std::string sha256_of(const std::string& bytes) { return testing::sha256_hex(bytes); }

// The header of an ELF file with another machine (AArch64) in place of this one's.
std::string with_machine(std::string elf, uint16_t machine) {
  elf[18] = static_cast<char>(machine & 0xFF);
  elf[19] = static_cast<char>(machine >> 8);
  return elf;
}

const std::string& default_launcher() { return platform::update_publication().default_launcher; }

// The lines the stand-in reported, waiting (up to a minute) until there are `count` of them.
std::vector<std::string> wait_for_reports(const fs::path& report, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> lines;
  for (;;) {
    lines.clear();
    std::string text = read_file(report);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Child bodies: an apply in a process of its own, for the executable args[0] and the offer of
// args[1..4] (version, url, digest, source).
UpdaterVersionInfo offer_of(const std::vector<std::string>& args) {
  return {args.at(1), args.at(2), args.at(3), "", args.at(4)};
}

// Runs the apply as the unprivileged user; 0 when it failed with the refused start of the new launcher.
LAUNCHER_CHILD_BODY(ApplyAsUnprivilegedUser) {
  if (!testing::become_unprivileged()) return 2;
  Runtime runtime(2, 2);
  SelfUpdateApplyOptions o;
  o.executable = args.at(0);
  o.end_process = [] { ::_exit(3); };
  auto [sender, receiver] = make_ui_event_channel();
  asio::co_spawn(runtime.io(), apply_launcher_update(sender, offer_of(args), "ru", runtime.blocking(), o),
                 asio::use_future)
      .get();
  auto events = receiver.drain();
  if (events.size() != 1) return 4;
  return testing::event_as<UiEvent::ShowModal>(events.front()).message == "Exec format error (os error 8)" ? 0 : 5;
}

// Runs the apply with its real end, which ends this process with 0 once the new launcher runs.
LAUNCHER_CHILD_BODY(ApplyToTheEnd) {
  // A descriptor that would leak into a child started the ordinary way.
  if (::open("/dev/null", O_RDONLY) < 0) return 4;
  Runtime runtime(2, 2);
  SelfUpdateApplyOptions o;
  o.executable = args.at(0);
  auto [sender, receiver] = make_ui_event_channel();
  asio::co_spawn(runtime.io(), apply_launcher_update(sender, offer_of(args), "en", runtime.blocking(), o),
                 asio::use_future)
      .get();
  return 3;  // reached only when the apply failed
}

class SelfUpdateApply : public ::testing::Test {
 protected:
  SelfUpdateApply() {
    write_file(launcher_path(), stand_in("1.0"));
    fs::permissions(launcher_path(), fs::perms(0755));
  }

  fs::path launcher_path() const { return app_ / "launcher"; }
  fs::path report_path() const { return app_ / "stand_in_report.txt"; }
  fs::path staging_path() const { return app_ / std::string(kUpdateStagingName); }
  fs::path backup_path() const { return app_ / std::string(kUpdateBackupName); }

  // Publishes `bytes` as the default launcher of the local source folder.
  UpdaterVersionInfo publish_locally(const std::string& bytes) {
    const fs::path file = source_ / default_launcher();
    write_file(file, bytes);
    return {"2.0", file.string(), sha256_of(bytes), "changes", source_.path().string()};
  }

  SelfUpdateApplyOptions options() {
    SelfUpdateApplyOptions o;
    o.executable = launcher_path();
    o.client.extra_ca_pem = certificates().ca_pem;
    o.client.proxy = http::ProxySetting::direct();
    o.end_process = [this] { ++ended_; };
    return o;
  }

  // The arguments of an apply in a child of its own (see offer_of).
  std::vector<std::string> apply_child_args(const UpdaterVersionInfo& offer) const {
    return {launcher_path().string(), offer.version, offer.url, offer.sha256, offer.source_base_url};
  }

  // Runs the apply to its end; the failure modal's message, or nothing when no event came.
  std::optional<std::string> apply(const UpdaterVersionInfo& offer) { return apply_with(offer, options()); }

  std::optional<std::string> apply_with(const UpdaterVersionInfo& offer, SelfUpdateApplyOptions o) {
    auto [sender, receiver] = make_ui_event_channel();
    asio::co_spawn(runtime_.io(), apply_launcher_update(sender, offer, "ru", runtime_.blocking(), o), asio::use_future)
        .get();
    auto events = receiver.drain();
    if (events.empty()) return std::nullopt;
    EXPECT_EQ(events.size(), 1u);
    const auto& modal = testing::event_as<UiEvent::ShowModal>(events.front());
    EXPECT_EQ(modal.title, "Ошибка обновления");
    EXPECT_EQ(modal.hint, std::optional<std::string>("Самообновление не удалось завершить."));
    return modal.message;
  }

  // After a refusal: the launcher is the old one, and no backup is left.
  void expect_untouched() {
    EXPECT_EQ(read_file(launcher_path()), stand_in("1.0"));
    EXPECT_FALSE(fs::exists(backup_path()));
    EXPECT_EQ(ended_, 0);
  }

  // After a successful apply: the new launcher is in place and started, nothing is left beside it.
  void expect_replaced_and_started(const std::string& bytes) {
    EXPECT_EQ(ended_, 1);
    EXPECT_EQ(read_file(launcher_path()), bytes);
    EXPECT_EQ(fs::status(launcher_path()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_FALSE(fs::exists(staging_path()));
    EXPECT_FALSE(fs::exists(backup_path()));
    auto reports = wait_for_reports(report_path(), 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports.front().starts_with("version 2.0 ")) << reports.front();
  }

  Runtime runtime_{2, 4};
  TempDir app_;
  TempDir source_;
  int ended_ = 0;
};

TEST_F(SelfUpdateApply, FromALocalFolderReplacesAndStartsTheNewLauncher) {
  const std::string v2 = stand_in("2.0");
  EXPECT_EQ(apply(publish_locally(v2)), std::nullopt);
  expect_replaced_and_started(v2);
}

TEST_F(SelfUpdateApply, FromAnHttpsServerStreamsTheDefaultOrTheNamedFile) {
  const std::string v2 = stand_in("2.0");
  write_file(source_ / default_launcher(), v2);
  write_file(source_ / "custom" / "new-launcher", v2);
  HttpTestServer server(source_.path(), certificates());

  struct Case {
    std::string url;
    std::string served_path;
  };
  for (const Case& c : {Case{"", "/" + default_launcher()}, Case{"/custom/new-launcher", "/custom/new-launcher"},
                        Case{server.url("/custom/new-launcher"), "/custom/new-launcher"}}) {
    SCOPED_TRACE(c.url);
    // The launcher started by the previous case may still be running: put the old one back beside
    // it and rename it over, as an update does (writing into a running program fails).
    write_file(launcher_path().string() + ".old", stand_in("1.0"));
    fs::permissions(launcher_path().string() + ".old", fs::perms(0755));
    fs::rename(launcher_path().string() + ".old", launcher_path());
    fs::remove(report_path());
    ended_ = 0;
    server.clear_requests();
    EXPECT_EQ(apply({"2.0", c.url, sha256_of(v2), "", server.base_url() + "/"}), std::nullopt);
    EXPECT_EQ(server.requests_for(c.served_path).size(), 1u);
    expect_replaced_and_started(v2);
  }
}

TEST_F(SelfUpdateApply, AWrongBodyOrDigestFailsTheDigestCheck) {
  const std::string v2 = stand_in("2.0");
  write_file(source_ / default_launcher(), v2);
  HttpTestServer server(source_.path(), certificates());
  const std::string page = "<html><body>404 Not Found</body></html>";
  server.set_fault("/" + default_launcher(), PathFault{.status = 404, .body = page});

  // The error page is written and checked like any body; it stays until the next start.
  EXPECT_EQ(apply({"2.0", "", sha256_of(v2), "", server.base_url()}), std::string(kDigestMismatchText));
  expect_untouched();
  EXPECT_EQ(read_file(staging_path()), page);

  // The digest is compared byte for byte: upper-case hex never matches.
  std::string upper = sha256_of(v2);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  UpdaterVersionInfo offer = publish_locally(v2);
  offer.sha256 = upper;
  EXPECT_EQ(apply(offer), std::string(kDigestMismatchText));
  expect_untouched();
}

TEST_F(SelfUpdateApply, AFileThatCannotRunHereIsRefusedBeforeAnythingIsReplaced) {
  const std::string v2 = stand_in("2.0");
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"Windows executable", "MZ" + std::string(200, '\0'), "это исполняемый файл Windows, а не Linux"},
      {"another machine", with_machine(v2, 183), "архитектура файла (AArch64) не совпадает с текущим лаунчером (x86-64)"},
      {"a script", "#!/bin/sh\necho hi\n", "файл не является исполняемым файлом ELF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(apply(publish_locally(c.bytes)), std::string(kWrongFormatPrefix) + c.reason);
    expect_untouched();
  }
}

TEST_F(SelfUpdateApply, ANewLauncherThatCannotStartIsRolledBack) {
  // An ELF header of this machine without the rest: accepted by the header check, refused by exec.
  const std::string broken = stand_in("2.0").substr(0, 64);
  EXPECT_EQ(apply(publish_locally(broken)), "Exec format error (os error 8)");
  expect_untouched();

  // The old launcher still starts.
  auto run = testing::run_process({launcher_path().string()});
  EXPECT_EQ(run.exit_code, 0);
  auto reports = wait_for_reports(report_path(), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports.front().starts_with("version 1.0 ")) << reports.front();
}

// Where the launcher's folder makes no hard links (FAT, exFAT; here a launcher of another owner,
// which the kernel refuses to link), the old launcher is kept as a copy: a new one that cannot
// start is still rolled back.
TEST_F(SelfUpdateApply, WithoutHardLinksTheOldLauncherIsKeptAsACopy) {
  if (!testing::links_to_others_files_refused()) GTEST_SKIP() << "needs root and fs.protected_hardlinks = 1";
  fs::permissions(app_.path(), fs::perms(0777));
  const std::string broken = stand_in("2.0").substr(0, 64);
  const UpdaterVersionInfo offer = publish_locally(broken);
  const auto child = testing::run_child("ApplyAsUnprivilegedUser", apply_child_args(offer));
  EXPECT_EQ(child.exit_code, 0) << child.err;
  expect_untouched();
  EXPECT_EQ(testing::run_process({launcher_path().string()}).exit_code, 0);
  auto reports = wait_for_reports(report_path(), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports.front().starts_with("version 1.0 ")) << reports.front();
}

// When the old launcher cannot be kept at all, the update goes on with a warning.
TEST_F(SelfUpdateApply, WithoutAnyBackupTheUpdateGoesOnWithAWarning) {
  write_file(backup_path() / "in the way", "x");  // neither a link nor a copy can take the name
  const std::string v2 = stand_in("2.0");
  LogCapture capture({logging::kSelfUpdater});
  EXPECT_EQ(apply(publish_locally(v2)), std::nullopt);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{std::string(kBackupFailedPrefix) +
                                                         os_error_text(EEXIST) + " (обновление продолжается без неё)"});
  EXPECT_EQ(ended_, 1);
  EXPECT_EQ(read_file(launcher_path()), v2);
  auto reports = wait_for_reports(report_path(), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports.front().starts_with("version 2.0 ")) << reports.front();
  EXPECT_EQ(read_file(backup_path() / "in the way"), "x");
}

TEST_F(SelfUpdateApply, FailuresOfTheFetchReachTheModal) {
  const std::string v2 = stand_in("2.0");
  UpdaterVersionInfo missing = publish_locally(v2);
  missing.url = (source_ / "nowhere" / "launcher").string();
  EXPECT_EQ(apply(missing),
            "Ошибка чтения локального обновления " + missing.url + ": No such file or directory (os error 2)");

  UpdaterVersionInfo plain_http{"2.0", "", sha256_of(v2), "", "http://127.0.0.1:1/release"};
  EXPECT_EQ(apply(plain_http), "Источник обновления лаунчера должен быть адресом https: http://127.0.0.1:1/release");

  UpdaterVersionInfo unnamed{"2.0", "x", sha256_of(v2), "", "  "};
  EXPECT_EQ(apply(unnamed), "источник обновлений не указан");

  // A client that cannot be built (here: a pinned address that is no address) is a failure too.
  SelfUpdateApplyOptions o = options();
  o.client.address_pins.push_back({"127.0.0.1", 443, {"not an address"}});
  UpdaterVersionInfo remote{"2.0", "", sha256_of(v2), "", "https://127.0.0.1:1"};
  auto failure = apply_with(remote, o);
  ASSERT_TRUE(failure.has_value());
  EXPECT_FALSE(failure->empty());
  expect_untouched();
}

// The located name may point at anything by the time the player accepts: only a regular file is
// copied. A FIFO must not hang the apply waiting for a writer, and a device must not fill the disk.
TEST_F(SelfUpdateApply, ALocatedNameThatIsNoRegularFileIsRefusedAtOnce) {
  const fs::path fifo = source_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << os_error_text(errno);
  const fs::path device_link = source_ / "device";
  fs::create_symlink("/dev/null", device_link);
  const fs::path folder = source_ / "folder";
  fs::create_directories(folder);

  struct Case {
    fs::path located;
    std::string reason;
  };
  const Case cases[] = {
      {fifo, "это не обычный файл, а именованный канал"},
      {device_link, "это не обычный файл, а устройство"},
      {folder, "это не обычный файл, а папка"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.located.string());
    UpdaterVersionInfo offer = publish_locally(stand_in("2.0"));
    offer.url = c.located.string();
    auto [sender, receiver] = make_ui_event_channel();
    auto done = asio::co_spawn(runtime_.io(),
                               apply_launcher_update(sender, offer, "ru", runtime_.blocking(), options()),
                               asio::use_future);
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the apply still runs";
      // A writer that comes and goes lets a read blocked on the FIFO end, so the runtime can stop.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    done.get();
    auto events = receiver.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(testing::event_as<UiEvent::ShowModal>(events.front()).message,
              "Ошибка чтения локального обновления " + c.located.string() + ": " + c.reason);
    expect_untouched();
  }
}

// A file longer than the largest launcher is refused: before its first byte is copied when its
// size says so (a sparse file here, taking no room on the disk), and as soon as more than the cap
// has come when it holds more than its size said (a file that grows while it is copied; here a
// file of /proc, whose size reads 0).
TEST_F(SelfUpdateApply, ALocatedFileOverTheCapIsRefused) {
  UpdaterVersionInfo offer = publish_locally(stand_in("2.0"));
  ASSERT_EQ(::truncate(offer.url.c_str(), static_cast<off_t>(kMaxLauncherDownloadBytes + 1)), 0);
  EXPECT_EQ(apply(offer), "Ошибка чтения локального обновления " + offer.url + ": файл больше предела в " +
                              std::to_string(kMaxLauncherDownloadBytes) + " байт");
  expect_untouched();
  EXPECT_EQ(fs::file_size(staging_path()), 0u);

  const fs::path growing = source_ / "growing";
  fs::create_symlink("/proc/self/maps", growing);
  offer.url = growing.string();
  SelfUpdateApplyOptions o = options();
  o.max_launcher_bytes = 100;
  EXPECT_EQ(apply_with(offer, o),
            "Ошибка чтения локального обновления " + offer.url + ": файл больше предела в 100 байт");
  expect_untouched();
  EXPECT_LE(fs::file_size(staging_path()), 100u);
}

TEST_F(SelfUpdateApply, AStagingFileHeldByAnotherLauncherIsRefused) {
  auto held = platform::StagingFile::create(staging_path());
  ASSERT_TRUE(held.ok()) << held.error();
  // The lock belongs to the open file, not the process: a second open in this process is refused too.
  auto failure = apply(publish_locally(stand_in("2.0")));
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->starts_with(std::string(platform::kStagingInUseText))) << *failure;
  expect_untouched();
}

TEST_F(SelfUpdateApply, AStaleStagingLinkIsRemovedNotFollowed) {
  const fs::path victim = source_ / "victim.txt";
  write_file(victim, "keep me");
  fs::create_symlink(victim, staging_path());
  const std::string v2 = stand_in("2.0");
  EXPECT_EQ(apply(publish_locally(v2)), std::nullopt);
  EXPECT_EQ(read_file(victim), "keep me");
  expect_replaced_and_started(v2);
}

TEST_F(SelfUpdateApply, ASecondStartWhileOneRunsDoesNothing) {
  const std::string v2 = stand_in("2.0");
  const UpdaterVersionInfo offer = publish_locally(v2);
  auto [sender, receiver] = make_ui_event_channel();
  std::promise<void> done;
  SelfUpdateApplyOptions o = options();
  o.end_process = [this, &done] {
    ++ended_;
    done.set_value();
  };
  EXPECT_FALSE(launcher_update_running());
  ASSERT_TRUE(start_launcher_update(runtime_.io().get_executor(), runtime_.blocking(), sender, offer, "ru", o));
  EXPECT_FALSE(start_launcher_update(runtime_.io().get_executor(), runtime_.blocking(), sender, offer, "ru", o));
  done.get_future().wait();
  expect_replaced_and_started(v2);
  EXPECT_TRUE(receiver.drain().empty());
  EXPECT_EQ(wait_for_reports(report_path(), 1).size(), 1u);
  // The guard goes with the apply (an apply that returned, as with a test's end): the next one may run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (launcher_update_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(launcher_update_running());
}

// The real end: the apply ends its process with _exit(0) once the new launcher runs, and the new
// launcher gets no descriptor of the old one but the standard streams.
TEST_F(SelfUpdateApply, TheProcessEndsAndTheNewLauncherRunsWithOnlyTheStandardStreams) {
  const std::string v2 = stand_in("2.0");
  const UpdaterVersionInfo offer = publish_locally(v2);
  const auto child = testing::run_child("ApplyToTheEnd", apply_child_args(offer));
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(read_file(launcher_path()), v2);
  auto reports = wait_for_reports(report_path(), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports.front(), "version 2.0 fds 0 1 2");
}

}  // namespace
}  // namespace launcher
