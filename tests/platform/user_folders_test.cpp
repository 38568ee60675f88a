/*
 * Checks how the roaming and local data folders are chosen from environment variables. A lookup
 * function backed by a map stands in for the real environment, so the cases neither read nor
 * change the variables of the test process.
 */
#include "platform/user_folders.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace launcher::platform {
namespace {

EnvLookup fake_env(std::map<std::string, std::string, std::less<>> vars) {
  // The map is moved into the returned function, which therefore does not depend on the caller's
  // copy. An absent name gives no value while an empty variable gives an empty string, so the
  // cases can tell the two apart.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(UserFolders, ChoosesTheFirstUsableSource) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const char* what;
    Vars vars;
    std::optional<std::filesystem::path> roaming, local;
  } cases[] = {
      {"application-data variables win",
       Vars{{"APPDATA", "/w/roam"}, {"LOCALAPPDATA", "/w/local"}, {"XDG_CONFIG_HOME", "/x/c"},
            {"XDG_DATA_HOME", "/x/d"}, {"HOME", "/h"}},
       "/w/roam", "/w/local"},
      {"relative application-data variables are not used",
       Vars{{"APPDATA", "roam"}, {"LOCALAPPDATA", "./local"}, {"XDG_CONFIG_HOME", "/x/c"}, {"XDG_DATA_HOME", "/x/d"}},
       "/x/c", "/x/d"},
      {"empty variables are not used",
       Vars{{"APPDATA", ""}, {"LOCALAPPDATA", ""}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.config", "/h/.local/share"},
      {"relative XDG folders fall back to HOME",
       Vars{{"XDG_CONFIG_HOME", "c"}, {"XDG_DATA_HOME", "d"}, {"HOME", "/h"}}, "/h/.config", "/h/.local/share"},
      {"one side set", Vars{{"APPDATA", "/w/roam"}}, "/w/roam", std::nullopt},
      {"relative HOME", Vars{{"HOME", "h"}}, std::nullopt, std::nullopt},
      {"nothing set", Vars{}, std::nullopt, std::nullopt},
  };
  // Each folder is decided on its own: with only APPDATA set, the roaming folder is found and the
  // local one is not. A relative value is passed over like an empty one, so XDG_CONFIG_HOME "c"
  // with HOME "/h" gives /h/.config.
  for (const auto& c : cases) {
    auto env = fake_env(c.vars);
    EXPECT_EQ(roaming_data_dir(env), c.roaming) << c.what;
    EXPECT_EQ(local_data_dir(env), c.local) << c.what;
  }
}

}  // namespace
}  // namespace launcher::platform
