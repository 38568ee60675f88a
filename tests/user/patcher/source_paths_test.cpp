/*
 * Checks how references to update files become local paths, with Windows and POSIX rules both run
 * on any platform through a style argument. Relative text is split into plain names and put under
 * the source folder "F", and ".." is refused. Resolving a reference first decides whether it is a
 * web URL, a file URL, an absolute path or relative text. Failures come back as error texts, which
 * are compared as well.
 */
#include "user/patcher/source_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher {
namespace {

using ::testing::StartsWith;

// The common ending of the refusal message for "..", placed after the quoted path.
const std::string kEscape = "выходит за пределы локальной папки обновлений";

TEST(SourcePaths, LocalManifest) {
  // The style alone picks the separator, and one already at the end of the folder is not doubled.
  EXPECT_EQ(local_manifest_path("D:\\Upd", PathStyle::Windows), "D:\\Upd\\game\\manifest.json");
  EXPECT_EQ(local_manifest_signature_path("D:\\Upd\\", PathStyle::Windows), "D:\\Upd\\game\\manifest.sig");
  EXPECT_EQ(local_manifest_path("/srv/upd", PathStyle::Posix), "/srv/upd/game/manifest.json");
  EXPECT_EQ(local_manifest_signature_path("upd/", PathStyle::Posix), "upd/game/manifest.sig");
}

// Both kinds of slash split the text in either style. Empty parts and "." vanish, and a leading
// drive or network share is removed, so "C:\Windows\x" lands in F under "Windows". ".." is refused
// even where it would stay inside, as in "a/../b".
TEST(SourcePaths, JoinWithinSource) {
  struct Case {
    std::string rel, windows, posix;  // "!" for the ".." refusal
  } cases[] = {
      {"game/data/x.bin", "F\\game\\data\\x.bin", "F/game/data/x.bin"},
      {".\\game\\\\.\\x.bin", "F\\game\\x.bin", "F/game/x.bin"},
      {"//game//x//", "F\\game\\x", "F/game/x"},
      {"\\game\\x", "F\\game\\x", "F/game/x"},
      {"C:\\Windows\\x", "F\\Windows\\x", "F/Windows/x"},
      {"C:x", "F\\x", "F/x"},
      {"\\\\server\\share\\x", "F\\x", "F/x"},
      {"\\\\?\\C:\\x", "F\\x", "F/x"},
      {"a/C:/b", "F\\a\\C:\\b", "F/a/C:/b"},  // a drive later on is one plain name
      {"...", "F\\...", "F/..."},
      {"", "F", "F"},
      {"..", "!", "!"},
      {"a/../b", "!", "!"},
      {"a\\..", "!", "!"},
      {"C:\\..\\x", "!", "!"},
  };
  for (const auto& c : cases) {
    for (auto [style, want] : {std::pair{PathStyle::Windows, c.windows}, std::pair{PathStyle::Posix, c.posix}}) {
      auto r = join_within_source("F", c.rel, style);
      if (want == "!") {
        // Stops the test here on an unexpected success, before error() is read from a result that
        // holds a path.
        ASSERT_FALSE(r.ok()) << c.rel;
        EXPECT_EQ(r.error(), "Путь '" + c.rel + "' " + kEscape);
      } else {
        ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error();
        EXPECT_EQ(*r, want) << c.rel;
      }
    }
  }
  // The explicit length keeps the zero byte and what follows; built from the bare literal, the
  // string would end after "a".
  auto nul = join_within_source("F", std::string("a\0/x", 4), PathStyle::Posix);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "Путь к файлу обновления содержит нулевой байт");
}

// Whatever the relative text, the result is the folder followed by plain names.
TEST(SourcePaths, JoinWithinSourceNeverLeavesTheFolder) {
  const std::vector<std::string> parts = {"a",   "..",  ".",   "",    "C:", "\\\\srv\\sh", "\\",      "/",      "//",
                                           "b c", "...", "..a", "a..", "~",  "%2e%2e",      "\\\\?\\", "\\\\.\\"};
  for (const auto& p1 : parts) {
    for (const auto& p2 : parts) {
      for (const auto& p3 : parts) {
        // The first two parts are glued without a separator, so "." and "." also form "..", and a
        // drive can run straight into a name.
        const std::string rel = p1 + p2 + "/" + p3;
        auto r = join_within_source("/srv/upd", rel, PathStyle::Posix);
        if (!r.ok()) continue;
        ASSERT_THAT(*r, StartsWith("/srv/upd")) << rel;
        // 8 is the length of "/srv/upd". What remains must be empty or start with "/", otherwise a
        // sibling such as "/srv/updx" would pass the prefix check.
        std::string rest = r->substr(8);
        ASSERT_TRUE(rest.empty() || rest[0] == '/') << rel << " -> " << *r;
        // "at" stands on a slash and the name runs to the next one: "/a/b" yields "a", then "b". A
        // trailing slash would yield an empty name and fail.
        for (size_t at = 0; at < rest.size();) {
          size_t end = rest.find('/', at + 1);
          std::string name = rest.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
          ASSERT_NE(name, "..") << rel << " -> " << *r;
          ASSERT_NE(name, ".") << rel << " -> " << *r;
          ASSERT_NE(name, "") << rel << " -> " << *r;
          at = end == std::string::npos ? rest.size() : end;
        }
      }
    }
  }
}

// A web URL loses its host, query and fragment, and plain ".." is folded within its path:
// "/game/a/../../b/x.bin" becomes "/b/x.bin". An encoded ".." is decoded later and refused, as are
// encoded slashes. File URLs and absolute paths of the given style are not placed under F, so
// "/etc/passwd" stays whole for POSIX but goes below F for Windows.
TEST(SourcePaths, ResolveUpdateFile) {
  struct Case {
    std::string reference, windows, posix;  // "!..." for an error with that prefix
  } cases[] = {
      {"https://cdn.example/game/data/x.bin?token=1#f", "F\\game\\data\\x.bin", "F/game/data/x.bin"},
      {"https://cdn.example/game/a/../../b/x.bin", "F\\b\\x.bin", "F/b/x.bin"},
      {"https://cdn.example/game/my%20file%23.bin", "F\\game\\my file#.bin", "F/game/my file#.bin"},
      {"https://cdn.example/game/my file.bin", "F\\game\\my file.bin", "F/game/my file.bin"},
      {"http://h/%2e%2e/x", "!Путь '../x' " + kEscape, "!Путь '../x' " + kEscape},
      {"http://h/a%2Fb", "!Некорректный URL файла обновления: ", "!Некорректный URL файла обновления: "},
      {"http://h/a%5Cb", "!Некорректный URL файла обновления: ", "!Некорректный URL файла обновления: "},
      {"http://h/a%00b", "!Некорректный URL файла обновления: ", "!Некорректный URL файла обновления: "},
      {"https://", "!Некорректный URL файла обновления: No host part in the URL",
       "!Некорректный URL файла обновления: No host part in the URL"},
      {"file:///C:/Other/x.bin", "C:\\Other\\x.bin", "/C:/Other/x.bin"},
      {"file:///srv/x.bin", "!Не удалось преобразовать file URL локального файла в путь", "/srv/x.bin"},
      {"file://a b/x", "!Некорректный file URL локального файла: ", "!Некорректный file URL локального файла: "},
      {"C:\\Other\\..\\x.bin", "C:\\Other\\..\\x.bin", "!Путь 'C:\\Other\\..\\x.bin' " + kEscape},
      {"/etc/passwd", "F\\etc\\passwd", "/etc/passwd"},
      {"\\etc\\passwd", "F\\etc\\passwd", "F/etc/passwd"},
      {"\\\\srv\\share\\x", "\\\\srv\\share\\x", "F/x"},
      {"  game\\x.bin  ", "F\\game\\x.bin", "F/game/x.bin"},
      {"game/../x", "!Путь 'game/../x' " + kEscape, "!Путь 'game/../x' " + kEscape},
      {"   ", "!Пустая ссылка на локальный файл", "!Пустая ссылка на локальный файл"},
      {std::string("/etc/passwd\0/x", 14), "!Ссылка на локальный файл содержит нулевой байт",
       "!Ссылка на локальный файл содержит нулевой байт"},
  };
  for (const auto& c : cases) {
    for (auto [style, want] : {std::pair{PathStyle::Windows, c.windows}, std::pair{PathStyle::Posix, c.posix}}) {
      auto r = resolve_update_file("F", c.reference, style);
      if (!want.empty() && want[0] == '!') {
        ASSERT_FALSE(r.ok()) << c.reference << " -> " << *r;
        // Only the beginning is compared, since several cases list just the fixed start of the
        // message; substr(1) removes the "!" mark.
        EXPECT_THAT(r.error(), StartsWith(want.substr(1))) << c.reference;
      } else {
        ASSERT_TRUE(r.ok()) << c.reference << ": " << r.error();
        EXPECT_EQ(*r, want) << c.reference;
      }
    }
  }
}

}  // namespace
}  // namespace launcher
