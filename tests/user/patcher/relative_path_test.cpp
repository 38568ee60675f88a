/*
 * Checks the rules that turn a manifest path into a file below the game folder.
 * normalize_relative_path is tested alone first, then through its use on whole manifests, where
 * duplicates and the engine's scratch names are refused as well, and then through game_file_path,
 * which joins the result to a folder. The last test tries many combinations of awkward pieces and
 * requires that whatever is accepted stays below the folder.
 */
#include "user/patcher/relative_path.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "user/patcher/chunk_download.hpp"
#include "user/patcher/download_temp_names.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

using ::testing::StartsWith;

// These are the bare reasons. Manifest validation puts the offending path in front of them, while
// game_file_path returns them unchanged.
const std::string kEmpty = "путь пустой";
const std::string kAbsolute = "абсолютные пути запрещены";
const std::string kEscape = "путь выходит за пределы каталога игры";
const std::string kNothing = "путь не содержит допустимых сегментов";

TEST(RelativePath, AcceptsAndRefuses) {
  struct Case {
    std::string path;
    std::string out;    // normalised, when accepted
    // Where a path breaks two rules, the earlier segment decides: "a/../C:/b" is reported as an
    // escape, not as absolute. The row with a zero byte gives its length, 3, since a plain literal
    // would end at that byte.
    std::string error;  // when refused
  } cases[] = {
      {"  data\\\\maps/./town.bsp\\ ", "data/maps/town.bsp", ""},
      {"a/b/c", "a/b/c", ""},
      {".../x", ".../x", ""},
      {". /x", ". /x", ""},
      {"a /b", "a /b", ""},
      {"..a/b..", "..a/b..", ""},
      {"a:b", "", kAbsolute},  // a drive designator, even without a separator
      {"1:b", "1:b", ""},
      {"ab:/c", "ab:/c", ""},
      {"\xC2\xA0x\xC2\xA0", "x", ""},
      {"", "", kEmpty},
      {"   ", "", kEmpty},
      {"\t\n", "", kEmpty},
      {"./.\\.", "", kNothing},
      {".", "", kNothing},
      {"/a", "", kAbsolute},
      {"\\a", "", kAbsolute},
      {"\\\\server\\share\\a", "", kAbsolute},
      {"//server/share/a", "", kAbsolute},
      {"\\\\?\\C:\\a", "", kAbsolute},
      {"C:a", "", kAbsolute},
      {"C:", "", kAbsolute},
      {"c:\\a", "", kAbsolute},
      {"a/C:/b", "", kAbsolute},
      {"a/c:", "", kAbsolute},
      {"/../a", "", kAbsolute},  // the root is seen before the ".."
      {"..", "", kEscape},
      {"a/..", "", kEscape},
      {"a/../a", "", kEscape},  // even when it would come back inside
      {"a\\..\\..\\b", "", kEscape},
      {"a/../C:/b", "", kEscape},
      {std::string("a\0b", 3), "", "путь содержит нулевой байт"},
  };
  for (const auto& c : cases) {
    auto r = normalize_relative_path(c.path);
    // An empty error text marks a row that must be accepted, since each refusal has a reason to
    // compare.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      EXPECT_EQ(*r, c.out) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path << " -> " << *r;
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
}

TEST(RelativePath, ValidateManifestPaths) {
  auto files = [](std::vector<std::string> paths) {
    std::vector<FileEntry> out;
    for (auto& p : paths) {
      FileEntry e;
      e.path = p;
      out.push_back(e);
    }
    return out;
  };
  EXPECT_TRUE(validate_manifest_paths({}).ok());
  // "b/c" and "B/c" count as two files: duplicates are compared with case.
  EXPECT_TRUE(validate_manifest_paths(files({"a", "b/c", "B/c"})).ok());

  // Two entries are bad here, and the message must name the one that comes first.
  auto third = validate_manifest_paths(files({"a", "b", "", "/x"}));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), "Некорректный путь '' в манифесте: путь пустой");

  auto escape = validate_manifest_paths(files({"a", "b\\..\\..\\x"}));
  ASSERT_FALSE(escape.ok());
  EXPECT_EQ(escape.error(), "Некорректный путь 'b\\..\\..\\x' в манифесте: путь выходит за пределы каталога игры");

  // Two entries for one file would race to write it with different contents.
  auto twice = validate_manifest_paths(files({"data/x.bin", "other", " data\\\\x.bin/", "/bad"}));
  ASSERT_FALSE(twice.ok());
  // The message quotes the entry as written and the earlier one as normalised. The duplicate is
  // reported before the bad path that follows it.
  EXPECT_EQ(twice.error(), "Некорректный путь ' data\\\\x.bin/' в манифесте: файл уже указан под путём 'data/x.bin'");
}

// The engine writes its scratch files beside the targets under these names, and the next run deletes
// whatever carries them: a release file so named would be overwritten by another file's download or
// deleted as a leftover, so the manifest is refused before anything is written.
TEST(RelativePath, ScratchNamesOfTheEngineAreNotReleaseFiles) {
  auto one = [](std::string path) {
    FileEntry e;
    e.path = std::move(path);
    return std::vector<FileEntry>{e};
  };
  // Case does not matter, and only the last segment is looked at. The chunk form needs digits
  // after ".c", as in c0, C17 and c3.
  const char* refused[] = {
      "x.bin.download",       "web/y.map.download.zst", "web\\Y.MAP.Download.ZST", "a/b.Download",
      ".download",            "download.tmp",           "sub/DOWNLOAD.TMP.zst",      "x.bin.download.zst.c0.plain",
      "x.download.zst.C17.Plain", "download.tmp.zst.c3.plain",
  };
  for (const char* path : refused) {
    auto status = validate_manifest_paths(one(path));
    ASSERT_FALSE(status.ok()) << path;
    EXPECT_EQ(status.error(), std::string("Некорректный путь '") + path +
                                  "' в манифесте: имя совпадает с именем временного файла загрузки");
  }
  // Near misses: "a.download/b.bin" has the suffix on a folder, ".zstd" is not ".zst", ".c" and
  // ".cx" have no number, and "download.tmp" is reserved only as the start of the name, not after
  // "my.".
  const char* accepted[] = {
      "x.bin",           "x.download.bin", "x.downloads",     "x.download.zstd", "download.tmp.bin",
      "a.download/b.bin", "x.zst",          "x.c0.plain",      "x.download.zst.c.plain", "x.download.zst.cx.plain",
      "my.download.tmp",
  };
  for (const char* path : accepted) EXPECT_TRUE(validate_manifest_paths(one(path)).ok()) << path;

  // Every name the engine gives a scratch file is one of those refused.
  for (const fs::path& target : {fs::path("/g/a.pak"), fs::path("/g/\xFF.bin")}) {
    // The names come from the engine's own functions, so a new suffix that is_scratch_file_name
    // does not know fails here. The target "\xFF.bin" is not valid UTF-8, and its scratch names
    // have to be recognised too.
    for (const fs::path& scratch : {temp_download_path(target), compressed_temp_download_path(target),
                                    chunk_scratch_path(temp_download_path(target), temp_download_path(target))}) {
      EXPECT_TRUE(is_scratch_file_name(scratch.filename().string())) << scratch;
    }
  }
}

// The folder is kept as given and the style chooses the separator for the rest: "." and
// "data\\maps\\town.bsp" give ".\\data\\maps\\town.bsp". A trailing separator is not doubled, and
// an empty folder leaves the path relative.
TEST(RelativePath, GameFilePath) {
  struct Case {
    std::string folder, path;
    PathStyle style;
    std::string out;
  } cases[] = {
      {".", "data\\maps\\town.bsp", PathStyle::Windows, ".\\data\\maps\\town.bsp"},
      {"C:\\Games\\Korvex\\", "a/b", PathStyle::Windows, "C:\\Games\\Korvex\\a\\b"},
      {"/home/p/game", " data\\maps//x.bsp ", PathStyle::Posix, "/home/p/game/data/maps/x.bsp"},
      {"game", "a/C/b", PathStyle::Posix, "game/a/C/b"},
      {"", "a/b", PathStyle::Posix, "a/b"},
  };
  for (const auto& c : cases) {
    auto r = game_file_path(c.folder, c.path, c.style);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
    EXPECT_EQ(*r, c.out);
  }
  auto refused = game_file_path(".", "../x", PathStyle::Posix);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kEscape);  // not wrapped

  // This overload takes a filesystem path and no style, and yields the separators of the platform
  // the test runs on.
  auto native = game_file_path(std::filesystem::path("/opt/game"), "bin\\game.exe");
  ASSERT_TRUE(native.ok());
  EXPECT_EQ(native->native(), "/opt/game/bin/game.exe");
}

// Any accepted path lands strictly below the game folder, as plain names.
TEST(RelativePath, AcceptedPathsStayBelowTheGameFolder) {
  // The 17 pieces give 17 * 17 * 17 = 4913 paths.
  const std::vector<std::string> parts = {"a",   "..",  ".", "",     "C:",     "c:x",     "\\", "/",  "\\\\",
                                           "b c", "...", " ", "..\\", "%2e%2e", "\\\\?\\", "~",  "x:y"};
  for (const auto& p1 : parts) {
    for (const auto& p2 : parts) {
      for (const auto& p3 : parts) {
        // The first two pieces are joined without a separator so that they can form new segments:
        // "." and "." make "..".
        const std::string path = p1 + p2 + "\\" + p3;
        auto r = game_file_path("/g", path, PathStyle::Posix);
        // Refusals are skipped because this test limits only what gets accepted. Which paths are
        // refused is settled by the tables above.
        if (!r.ok()) continue;
        ASSERT_THAT(*r, StartsWith("/g/")) << path;
        std::filesystem::path native(*r);
        // The three characters cut off are "/g/", so the loop sees only the segments that came
        // from the manifest path.
        for (const auto& part : std::filesystem::path(r->substr(3))) {
          ASSERT_NE(part, "..") << path << " -> " << *r;
          ASSERT_NE(part, ".") << path << " -> " << *r;
        }
        // Normalising resolves dots in the text without asking the disk. rfind with position 0 can
        // match only at the start, so this is a prefix test.
        EXPECT_EQ(native.lexically_normal().native().rfind("/g/", 0), 0u) << path;
      }
    }
  }
}

}  // namespace
}  // namespace launcher
