/*
 * Checks how the text of an update source is sorted into a web base, a local folder or an error,
 * and how the active URL is stored. The same texts are parsed under Windows and POSIX rules, as
 * only file URLs differ between them. The last test also writes and reads one shared value from
 * several threads.
 */
#include "user/patcher/update_source.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace launcher {
namespace {

struct Expect {
  bool ok;
  bool remote;
  std::string text;  // remote base, local folder or error
};

// Flattens the three outcomes into one comparable value. The error must be handled first, because
// the remote and local parts exist only after a successful parse.
Expect classify(const std::string& text, PathStyle style) {
  auto s = parse_update_source(text, style);
  if (!s) return {false, false, s.error()};
  if (s->is_remote()) return {true, true, s->remote().base};
  return {true, false, s->local().folder};
}

TEST(UpdateSource, Classification) {
  struct Case {
    std::string text;
    Expect windows;
    Expect posix;
  } cases[] = {
      {"  https://cdn.example/release///  ",
       {true, true, "https://cdn.example/release"},
       {true, true, "https://cdn.example/release"}},
      {"http://127.0.0.1:8080/a%20b/",
       {true, true, "http://127.0.0.1:8080/a%20b"},
       {true, true, "http://127.0.0.1:8080/a%20b"}},
      {"https://", {true, true, "https:"}, {true, true, "https:"}},
      {"\xC2\xA0https://Host/X\xE2\x80\x83", {true, true, "https://Host/X"}, {true, true, "https://Host/X"}},
      // Other letter cases and schemes are folders.
      {"  HTTPS://cdn.example/release///  ",
       {true, false, "HTTPS://cdn.example/release///"},
       {true, false, "HTTPS://cdn.example/release///"}},
      {"ftp://cdn.example/release",
       {true, false, "ftp://cdn.example/release"},
       {true, false, "ftp://cdn.example/release"}},
      {"http:/", {true, false, "http:/"}, {true, false, "http:/"}},
      {"D:\\Updates\\", {true, false, "D:\\Updates\\"}, {true, false, "D:\\Updates\\"}},
      {" /srv/updates/ ", {true, false, "/srv/updates/"}, {true, false, "/srv/updates/"}},
      {"file:///C:/Games/Updates", {true, false, "C:\\Games\\Updates"}, {true, false, "/C:/Games/Updates"}},
      {"file:///srv/updates",
       {false, false, "Не удалось преобразовать file URL в локальный путь"},
       {true, false, "/srv/updates"}},
      {"file://nas/share/upd",
       {true, false, "\\\\nas\\share\\upd"},
       {false, false, "Не удалось преобразовать file URL в локальный путь"}},
      {"file://bad host/x",
       {false, false, "Некорректный file URL источника обновлений: invalid domain character"},
       {false, false, "Некорректный file URL источника обновлений: invalid domain character"}},
      {"FILE:///srv", {true, false, "FILE:///srv"}, {true, false, "FILE:///srv"}},
      {"", {false, false, "источник обновлений не указан"}, {false, false, "источник обновлений не указан"}},
      {" \t\xE3\x80\x80",
       {false, false, "источник обновлений не указан"},
       {false, false, "источник обновлений не указан"}},
  };
  for (const auto& c : cases) {
    for (auto [style, want] : {std::pair{PathStyle::Windows, c.windows}, std::pair{PathStyle::Posix, c.posix}}) {
      Expect got = classify(c.text, style);
      EXPECT_EQ(got.ok, want.ok) << c.text;
      EXPECT_EQ(got.remote, want.remote) << c.text;
      EXPECT_EQ(got.text, want.text) << c.text;
    }
  }
}

TEST(UpdateSource, ActiveUrlIsTrimmedAndGuarded) {
  ActiveUpdateUrl initial(" as chosen/ ");
  // The constructor keeps its text untouched; trimming belongs to the setter.
  EXPECT_EQ(get_active_update_url(initial), " as chosen/ ");

  ActiveUpdateUrl shared;
  EXPECT_EQ(get_active_update_url(shared), "");
  set_active_update_url(shared, "  https://a.example/upd///\n");
  EXPECT_EQ(get_active_update_url(shared), "https://a.example/upd");
  // A trailing backslash of a local folder is not stripped.
  set_active_update_url(shared, "D:\\Local\\");
  EXPECT_EQ(get_active_update_url(shared), "D:\\Local\\");

  // Readers always see one whole value.
  const std::string a = "https://a.example/" + std::string(200, 'a');
  // The two values differ in length, 218 and 318 bytes, so a mix of them would match neither. They
  // have no outer spaces or trailing slashes, so the setter stores them unchanged.
  const std::string b = "https://b.example/" + std::string(300, 'b');
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      // Thread 0 starts with b and thread 1 with a, and each alternates, so the value keeps
      // changing under the reader.
      for (int i = 0; i < 2000; ++i) set_active_update_url(shared, (i + t) % 2 ? a : b);
    });
  }
  bool torn = false;
  for (int i = 0; i < 2000; ++i) {
    std::string v = get_active_update_url(shared);
    // The folder set above is still a valid answer until the first write lands.
    torn = torn || (v != a && v != b && v != "D:\\Local\\");
  }
  // The threads use local variables by reference and have to end before these go; destroying an
  // unjoined thread would also end the program.
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace launcher
