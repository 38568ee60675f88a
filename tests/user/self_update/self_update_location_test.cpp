#include "user/self_update/self_update_location.hpp"

#include <string>

#include <gtest/gtest.h>

namespace launcher {
namespace {

constexpr const char* kDefault = "updater/linux-x86_64/launcher";

TEST(LauncherUpdateLocation, FollowsTheSourceThatServedTheOffer) {
  struct Case {
    const char* url;
    const char* source;
    std::string expected;  // the location, or "error: " and the failure text
  };
  const Case cases[] = {
      // A remote source: paths on the server below the base, whatever their form.
      {"", "https://cdn.example/rel/", "https://cdn.example/rel/updater/linux-x86_64/launcher"},
      {"  ", "https://cdn.example/rel", "https://cdn.example/rel/updater/linux-x86_64/launcher"},
      {"/builds/launcher", "https://cdn.example/rel", "https://cdn.example/rel/builds/launcher"},
      {"builds\\launcher", "https://cdn.example/rel", "https://cdn.example/rel/builds/launcher"},
      {"https://other.example/l", "https://cdn.example/rel", "https://other.example/l"},
      {" http://other.example/l ", "https://cdn.example/rel", "http://other.example/l"},
      // ... never a file on this computer.
      {"file:///usr/bin/x", "https://cdn.example/rel",
       "error: Обновление с удалённого источника не может указывать на локальный файл: file:///usr/bin/x"},
      {"C:\\Games\\Launcher.exe", "https://cdn.example/rel",
       "error: Обновление с удалённого источника не может указывать на локальный файл: C:\\Games\\Launcher.exe"},
      {"\\\\server\\share\\l", "https://cdn.example/rel",
       "error: Обновление с удалённого источника не может указывать на локальный файл: \\\\server\\share\\l"},
      // Only an https source is a remote source of launchers.
      {"", "http://cdn.example/rel", "error: Источник обновления лаунчера должен быть адресом https: http://cdn.example/rel"},
      {"x", "", "error: источник обновлений не указан"},
      // A local source: the path the check located, not joined to the folder a second time.
      {"upd/updater/linux-x86_64/launcher", "upd", "upd/updater/linux-x86_64/launcher"},
      {"/srv/upd/updater/linux-x86_64/launcher", "/srv/upd", "/srv/upd/updater/linux-x86_64/launcher"},
      {"", "upd", "upd/updater/linux-x86_64/launcher"},
      {"https://cdn.example/l", "/srv/upd", "https://cdn.example/l"},
      {"", "file:///srv/upd", "/srv/upd/updater/linux-x86_64/launcher"},
  };
  for (const Case& c : cases) {
    auto location = launcher_update_location({"2.0", c.url, "", "", c.source}, kDefault);
    const std::string got = location ? *location : "error: " + location.error();
    EXPECT_EQ(got, c.expected) << c.url << " @ " << c.source;
  }
}

}  // namespace
}  // namespace launcher
