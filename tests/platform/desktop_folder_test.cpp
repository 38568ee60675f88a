/*
 * Checks how the desktop folder is found from HOME, XDG_CONFIG_HOME and the user-dirs.dirs file.
 * The variables come from lookup functions passed to desktop_folder, so the tests never touch the
 * real environment, and the files lie in a temporary folder. A setting that cannot be used falls
 * back to Desktop below home, whereas a missing or relative HOME, or a setting that names the home
 * folder itself, is an error.
 */
#include "platform/desktop_folder.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/process_runner.hpp"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;

TEST(DesktopFolder, ReadsXdgDesktopDirOfTheUsersDirsFileElseHomeDesktop) {
  testing::TempDir dir;
  const std::string home = (dir / "home").string();
  const std::string config = (dir / "cfg").string();
  struct Case {
    const char* what;
    std::optional<std::string> dirs;  // the file's text; none: no file
    bool xdg_config_home;             // the file lies in $XDG_CONFIG_HOME, else in ~/.config
    std::string expected;             // {home} stands for HOME
  };
  // The texts are C++ literals, so one level of backslashes belongs to the compiler: \\\" reaches
  // the file as \", which the lookup then reads as a plain quote. The trailing slash of
  // "/srv/desk/" is dropped from the result.
  const Case cases[] = {
      {"no file", std::nullopt, false, "{home}/Desktop"},
      {"below home", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n", false,
       "{home}/Рабочий стол"},
      {"in XDG_CONFIG_HOME", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", true, "{home}/Schreibtisch"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\nXDG_DESKTOP_DIR=\"/srv/desk/\"\n", false, "/srv/desk"},
      {"escaped quote", "XDG_DESKTOP_DIR=\"$HOME/my \\\"desk\\\"\"\n", false, "{home}/my \"desk\""},
      // As xdg-user-dirs-update writes a folder named a\b $c `d.
      {"escaped backslash, dollar and backquote", "XDG_DESKTOP_DIR=\"$HOME/a\\\\b \\$c \\`d\"\n", false,
       "{home}/a\\b $c `d"},
      {"last setting wins", "XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\n", false, "{home}/b"},
      {"relative value ignored", "XDG_DESKTOP_DIR=\"Desktop2\"\n", false, "{home}/Desktop"},
      {"$HOMEX is no home", "XDG_DESKTOP_DIR=\"$HOMEX/d\"\n", false, "{home}/Desktop"},
      {"unquoted ignored", "XDG_DESKTOP_DIR=$HOME/d\n", false, "{home}/Desktop"},
      {"commented out", "#XDG_DESKTOP_DIR=\"$HOME/d\"\n", false, "{home}/Desktop"},
      {"unterminated", "XDG_DESKTOP_DIR=\"$HOME/d\n", false, "{home}/Desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both folders are cleared for each case, or a file written by an earlier one would still be
    // found.
    fs::remove_all(dir / "home");
    fs::remove_all(dir / "cfg");
    if (c.dirs) {
      testing::write_file((c.xdg_config_home ? fs::path(config) : fs::path(home) / ".config") / "user-dirs.dirs",
                          *c.dirs);
    }
    std::map<std::string, std::string> vars{{"HOME", home}};
    // The variable is set only for the case that uses it; the others exercise the default of
    // .config below home.
    if (c.xdg_config_home) vars["XDG_CONFIG_HOME"] = config;
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    std::string expected = c.expected;
    // The marker is 6 characters long. An absolute expectation such as "/srv/desk" has none and
    // stays as it is.
    if (auto at = expected.find("{home}"); at != std::string::npos) expected.replace(at, 6, home);
    // With no file written, the home folder does not exist either, so the result is a path and no
    // promise that the folder is there.
    auto found = desktop_folder(env);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, fs::path(expected));
  }

  auto no_home = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto relative_home = [](std::string_view name) -> std::optional<std::string> {
    return name == "HOME" ? std::optional<std::string>("home") : std::nullopt;
  };
  // A relative HOME such as "home" is treated like one that is not set, down to the same error
  // text.
  for (const auto& env : {platform::EnvLookup(no_home), platform::EnvLookup(relative_home)}) {
    auto found = desktop_folder(env);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "папка не найдена (HOME не задан)");
  }
}

// xdg-user-dirs writes the home folder itself to say that there is no desktop folder.
TEST(DesktopFolder, TheHomeFolderItselfIsNoDesktopFolder) {
  testing::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home);
  // The link gives the home folder a second path that shares no spelling with the first, so
  // comparing texts would not recognise it.
  fs::create_directory_symlink(home, dir / "link");
  const fs::path dirs = home / ".config" / "user-dirs.dirs";
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    return name == "HOME" ? std::optional<std::string>(home.string()) : std::nullopt;
  };
  // Each value reaches the same folder: by the variable, with extra slashes, with a dot, by its
  // full path or through the link.
  const std::string values[] = {"$HOME", "$HOME/", "$HOME//", "$HOME/.", home.string(), home.string() + "/",
                                (dir / "link").string()};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    // The file is rewritten on each round, so only the current value is in force.
    testing::write_file(dirs, "XDG_DESKTOP_DIR=\"" + value + "\"\n");
    auto found = desktop_folder(env);
    ASSERT_FALSE(found.ok()) << *found;
    EXPECT_EQ(found.error(), "папки нет (XDG_DESKTOP_DIR в " + dirs.string() + " указывает на домашнюю папку " +
                                 home.string() + ")");
  }
  // A folder below the home folder is one.
  testing::write_file(dirs, "XDG_DESKTOP_DIR=\"$HOME/./Desktop\"\n");
  auto found = desktop_folder(env);
  ASSERT_TRUE(found.ok()) << found.error();
  // Path comparison goes element by element, and the dot is one of them: the folder is returned as
  // written, not shortened to home/Desktop.
  EXPECT_EQ(*found, home / "./Desktop");
}

}  // namespace
}  // namespace launcher::platform
