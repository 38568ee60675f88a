/*
 * Checks where a manifest may send the engine for its files: to http and https addresses when the
 * update source is remote, and strictly inside the update folder when it is local. The tables feed
 * the address and path functions directly, and each row of the local table goes a second time
 * through validate_manifest_locations, so the result for one entry and the verdict on a whole
 * manifest have to agree. Refusals are compared with their literal texts, so a change of wording
 * in the engine fails here too.
 */
#include "user/patcher/manifest_locations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/process_runner.hpp"

namespace launcher {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;

// Without an override the field stays nullopt and the location comes from base_url and path. A
// blank override is a separate input, tested below.
FileEntry entry(std::string path, std::optional<std::string> override_url = std::nullopt) {
  FileEntry e;
  e.path = std::move(path);
  e.url_override = std::move(override_url);
  return e;
}

// The host differs from those named in the accepted manifest below (cdn and o), so a remote
// manifest is not tied to the host it came from.
UpdateSource remote() { return UpdateSource{UpdateSource::Remote{"https://h/r"}}; }
UpdateSource local(std::string folder) { return UpdateSource{UpdateSource::Local{std::move(folder)}}; }

TEST(ManifestLocations, HttpLocations) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"https://cdn.example/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"HTTPS://cdn.example/x", true},
      {"file:///etc/passwd", false},
      {"ftp://h/x", false},
      {"gopher://h/x", false},
      {"/etc/passwd", false},
      {"h/x", false},
      {"https://", false},
      {"", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_http_location(c.text), c.ok) << c.text;
}

// The good manifest holds the tolerated oddities: spaces around base_url, an override of blanks
// and a chunk with an empty url. Each bad one is a copy with a single field changed, so the
// refusal can come from that field alone.
TEST(ManifestLocations, RemoteManifestNamesOnlyHttpLocations) {
  auto check = [](Manifest m) { return validate_manifest_locations(m, remote()); };
  Manifest good;
  good.base_url = " https://cdn/data/ ";
  good.files = {entry("a", "https://o/a"), entry("b", "   "), entry("c")};
  good.files[2].cas_chunks = {CasChunk{"h", "https://cdn/ab/h.zst", std::nullopt}, CasChunk{"g", "", std::nullopt}};
  EXPECT_TRUE(check(good).ok());

  Manifest bad_base = good;
  bad_base.base_url = "file:///etc";
  auto s1 = check(bad_base);
  ASSERT_FALSE(s1.ok());
  EXPECT_EQ(s1.error(), "Недопустимый base_url в манифесте: для загрузки допускаются только ссылки http и https");

  Manifest bad_override = good;
  // The same entry passed with a blank override. The leading space must not hide the scheme from
  // the check.
  bad_override.files[1].url_override = " file:///etc/shadow";
  auto s2 = check(bad_override);
  ASSERT_FALSE(s2.ok());
  EXPECT_EQ(
      s2.error(),
      "Недопустимый адрес url_override файла 'b' в манифесте: для загрузки допускаются только ссылки http и https");

  Manifest bad_chunk = good;
  // The chunk number in the message counts from zero, so "чанка 1" is the second chunk, the one
  // whose empty url was accepted above.
  bad_chunk.files[2].cas_chunks[1].url = "/etc/passwd";
  auto s3 = check(bad_chunk);
  ASSERT_FALSE(s3.ok());
  EXPECT_THAT(s3.error(), StartsWith("Недопустимый адрес чанка 1 файла 'c' в манифесте"));
}

TEST(ManifestLocations, LocalManifestStaysInsideItsFolder) {
  const std::string f = "/srv/upd";
  struct Case {
    // Percent codes are decoded in an override (x%20y gives "x y") but left alone in an entry's
    // own path, where a%41 b.bin is the literal file name.
    std::string base_url;
    // The folder is compared by whole segments, so /srv/updates-other is outside although its text
    // starts with /srv/upd. The folder itself is refused, and so is a ".." that would come back
    // inside, also when written as %2e%2e.
    FileEntry e;
    std::string out;  // "!..." for a refusal with that prefix
  } cases[] = {
      {"", entry("data\\x y.bin"), "/srv/upd/game/data/x y.bin"},
      {"", entry("a", "game/other/a.bin"), "/srv/upd/game/other/a.bin"},
      {"", entry("a", "file:///srv/upd/game/a.bin"), "/srv/upd/game/a.bin"},
      {"", entry("a", "file://localhost/srv/upd/x%20y"), "/srv/upd/x y"},
      {"", entry("a", "/srv/upd/game/a.bin"), "/srv/upd/game/a.bin"},
      {"", entry("a", "https://cdn/game/a.bin?x=1"), "/srv/upd/game/a.bin"},
      {"https://cdn/data/", entry("sub\\a b#%.bin"), "/srv/upd/data/sub/a b#%.bin"},
      {"file:///srv/upd/data", entry("a%41 b.bin"), "/srv/upd/data/a%41 b.bin"},
      {"/srv/upd/data", entry("sub\\a.bin"), "/srv/upd/data/sub/a.bin"},
      {"data", entry("a.bin"), "/srv/upd/data/a.bin"},
      {"", entry("a", "file:///etc/passwd"), "!Ссылка 'file:///etc/passwd' из манифеста указывает за пределы"},
      {"", entry("a", "/etc/passwd"), "!Ссылка '/etc/passwd' из манифеста указывает за пределы"},
      {"", entry("a", "/srv/upd"), "!Ссылка '/srv/upd' из манифеста"},
      {"", entry("a", "/srv/updates-other/a"), "!Ссылка '/srv/updates-other/a' из манифеста"},
      {"", entry("a", "/srv/upd/../../etc/passwd"), "!Ссылка '/srv/upd/../../etc/passwd' из манифеста"},
      {"", entry("a", "/srv/upd/x/../y"), "!Ссылка '/srv/upd/x/../y' из манифеста"},
      {"", entry("a", "file:///srv/upd/%2e%2e/etc/passwd"), "!Ссылка"},
      {"", entry("a", "file:///srv/upd/a/%2E%2E/%2e%2e/etc"), "!Ссылка"},
      {"/etc", entry("passwd"), "!Ссылка '/etc/passwd' из манифеста"},
      {"", entry("a", "game/../../x"), "!Путь 'game/../../x' выходит за пределы локальной папки обновлений"},
      {"", entry("a", "http://h/%2e%2e/%2e%2e/x"), "!Путь '../../x' выходит за пределы"},
  };
  for (const auto& c : cases) {
    auto r = local_entry_source_path(f, c.base_url, c.e);
    if (c.out[0] == '!') {
      // The message is built only when the assertion fails, that is when r holds a path, so
      // reading *r is valid there. The other branch reads r.error() on the same ground.
      ASSERT_FALSE(r.ok()) << c.e.path << " " << c.e.url_override.value_or(c.base_url) << " -> " << *r;
      EXPECT_THAT(r.error(), StartsWith(c.out.substr(1)));
    } else {
      ASSERT_TRUE(r.ok()) << c.e.url_override.value_or(c.base_url) << ": " << r.error();
      EXPECT_EQ(*r, c.out);
    }
    Manifest m;
    m.base_url = c.base_url;
    // A plain entry comes first, so the validation has to look past it to reach the one under
    // test.
    m.files = {entry("ok.bin"), c.e};
    EXPECT_EQ(validate_manifest_locations(m, local(f)).ok(), c.out[0] != '!') << c.e.path;
  }
}

TEST(ManifestLocations, RelativeLocalFolder) {
  // A relative folder is compared as the absolute path it names.
  auto cwd = std::filesystem::current_path().native();
  auto inside = resolve_manifest_reference("upd", "file://" + cwd + "/upd/game/a");
  ASSERT_TRUE(inside.ok()) << inside.error();
  EXPECT_EQ(*inside, cwd + "/upd/game/a");
  EXPECT_FALSE(resolve_manifest_reference("upd", "file://" + cwd + "/other/a").ok());
  // A relative reference is joined to the folder as given, which stays relative. The trailing
  // slash is not doubled and the backslash becomes a slash.
  auto joined = resolve_manifest_reference("upd/", "game\\a");
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(*joined, "upd/game/a");
}

// Links are followed, so a link to a regular file counts as one. Opening a pipe that has no writer
// for plain reading would block, so the type has to be known before any such open.
TEST(ManifestLocations, OnlyRegularFilesAreRead) {
  TempDir dir;
  write_file(dir / "file.bin", "x");
  std::filesystem::create_directories(dir / "folder");
  // Without this assertion a failed mkfifo would show up later as a missing file with a different
  // error text.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "file.bin", dir / "link");

  EXPECT_TRUE(check_local_source_file(dir / "file.bin").ok());
  EXPECT_TRUE(check_local_source_file(dir / "link").ok());
  for (const char* name : {"folder", "pipe"}) {
    auto s = check_local_source_file(dir / name);
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_THAT(s.error(), HasSubstr("не является обычным файлом"));
  }
  auto missing = check_local_source_file(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace launcher
