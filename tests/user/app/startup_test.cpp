/*
 * Exercises the first stage of the start, which turns the command line and a bundle text into a
 * state with the bundle, the merged configuration and the preview image paths. The earlier tests
 * take its steps one at a time: option parsing, the merge of the bundle's server fields, and the
 * fallbacks for config.toml and the bundle text. The StartFirstStage tests run the steps together
 * in a temporary current folder, since relative names such as preview.toml are resolved there. A
 * recording callback stands in for the desktop shortcut, so these tests place none.
 */
#include "user/app/startup.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/current_dir.hpp"
#include "support/process_runner.hpp"
#include "user/window/builtin_pictures.hpp"

namespace launcher {
namespace {

const std::string kKey = "956d520e80c93764051ea83b998bc45364e945650e19134eb9bd72de7e9b7af8";

TEST(CommandLine, PreviewOnlyWithTheExactOptionAndAPath) {
  struct Case {
    // The first element is the program name, so the option counts only as the second element and
    // its path as the third: "x" before "--preview" gives normal mode, while "extra" after the
    // path is ignored. Path bytes that are not UTF-8 must come through unchanged, and an empty
    // list must be accepted too.
    std::vector<std::string> args;
    bool preview;
    std::string path;
  } cases[] = {
      {{"launcher"}, false, ""},
      {{"launcher", "--preview"}, false, ""},
      {{"launcher", "--PREVIEW", "p.toml"}, false, ""},
      {{"launcher", "--Preview", "p.toml"}, false, ""},
      {{"launcher", "-preview", "p.toml"}, false, ""},
      {{"launcher", "x", "--preview", "p.toml"}, false, ""},
      {{"launcher", "--preview", "p.toml"}, true, "p.toml"},
      {{"launcher", "--preview", "dir/p p.toml", "extra"}, true, "dir/p p.toml"},
      {{"launcher", "--preview", "\xFF\xFE.toml"}, true, "\xFF\xFE.toml"},
      {{}, false, ""},
  };
  for (const auto& c : cases) {
    auto cl = parse_command_line(c.args);
    EXPECT_EQ(cl.preview, c.preview) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cl.preview_path, c.path) << ::testing::PrintToString(c.args);
  }
}

TEST(MergeBundleIntoConfig, BundleServerFieldsReplaceTheConfiguration) {
  struct Case {
    const char* what;
    // The bundle_ fields are the input and the rest is the expected outcome. Only the URL has a
    // fallback: when it is empty or blank, here even with a no-break and an ideographic space, the
    // configuration keeps its own. Mirrors and key are taken over regardless, so empty ones clear
    // what was configured.
    std::string bundle_url;
    std::vector<std::string> bundle_mirrors;
    std::string bundle_key;
    std::string url, key;
    std::vector<std::string> mirrors;
  } cases[] = {
      {"bundle values replace all three", "https://b/r", {"https://b2/r"}, kKey, "https://b/r", kKey, {"https://b2/r"}},
      {"url kept exactly as written, not trimmed", " https://b/r\t", {}, "", " https://b/r\t", "", {}},
      {"empty url keeps the configuration's", "", {}, kKey, "https://c/r", kKey, {}},
      {"blank url (Unicode spaces) keeps the configuration's", " \xC2\xA0\xE3\x80\x80 ", {"m"}, "", "https://c/r", "",
       {"m"}},
      {"empty mirrors and key empty the configuration's", "https://b/r", {}, "", "https://b/r", "", {}},
  };
  for (const auto& c : cases) {
    Config config = default_config();
    // All three fields start filled with values no bundle case uses, so a field that was wrongly
    // kept or wrongly replaced shows up.
    config.server.update_server_url = "https://c/r";
    config.server.mirrors = {"https://c2/r", "https://c3/r"};
    config.server.manifest_public_key = "00ff";
    LauncherBundle bundle;
    bundle.update_server_url = c.bundle_url;
    bundle.mirrors = c.bundle_mirrors;
    bundle.manifest_public_key = c.bundle_key;

    // Copied before the merge, so comparing whole configurations also proves that nothing outside
    // the server section changed.
    Config expected = config;
    merge_bundle_into_config(config, bundle);
    expected.server = {c.url, c.mirrors, c.key};
    EXPECT_EQ(config, expected) << c.what;
  }
}

// Reads a config file through load_config_file and returns what it wrote as notes.
std::string notes_of(const std::filesystem::path& path, Config& out) {
  std::FILE* notes = std::tmpfile();
  out = load_config_file(path, notes);
  // Reading starts at the current position, which is the end after the notes were written; without
  // the rewind every result would be empty.
  std::rewind(notes);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, notes)) > 0;) text.append(buf, n);
  std::fclose(notes);
  return text;
}

TEST(LoadConfigFile, FallsBackToTheBuiltInConfiguration) {
  testing::TempDir dir;
  Config config;

  // A missing file is a normal case and leaves no note, unlike the failures below.
  EXPECT_EQ(notes_of(dir / "config.toml", config), "");
  EXPECT_EQ(config, default_config());

  std::filesystem::create_directory(dir / "config.toml");
  EXPECT_EQ(notes_of(dir / "config.toml", config),
            "Не удалось прочитать config.toml: Is a directory (os error 21). Используем встроенный конфиг.\n");
  EXPECT_EQ(config, default_config());
  // The folder has to go before a regular file can be written under the same name.
  std::filesystem::remove(dir / "config.toml");

  // The TOML around it is well formed, but C0 AF is not valid UTF-8, so the failure is reported as
  // a reading problem, not a parsing one.
  testing::write_file(dir / "config.toml", "[updater]\nversion = \"\xC0\xAF\"\n");
  EXPECT_EQ(notes_of(dir / "config.toml", config),
            "Не удалось прочитать config.toml: stream did not contain valid UTF-8. Используем встроенный конфиг.\n");
  EXPECT_EQ(config, default_config());

  const std::string broken = "[updater\nversion = \"1\"\n";
  testing::write_file(dir / "config.toml", broken);
  EXPECT_EQ(notes_of(dir / "config.toml", config),
            "Не удалось разобрать config.toml: " + parse_config(broken).error() + ". Используем встроенный конфиг.\n");
  EXPECT_EQ(config, default_config());

  testing::write_file(dir / "config.toml", "[updater]\nversion = 1\n");
  std::string note = notes_of(dir / "config.toml", config);
  EXPECT_EQ(note.rfind("Не удалось разобрать config.toml: TOML parse error at line 2", 0), 0u) << note;
  EXPECT_EQ(config, default_config());
}

TEST(LoadConfigFile, ReadsAValidFileWithoutANote) {
  testing::TempDir dir;
  std::string text(DEFAULT_CONFIG_TEXT);
  // 15 is the length of the text being replaced, game_path = "." with its quotes. If the default
  // text stopped containing it, find would return npos and replace would throw, failing the test.
  text.replace(text.find("game_path = \".\""), 15, "game_path = \"D:/g\"");
  testing::write_file(dir / "config.toml", text);
  Config config;
  EXPECT_EQ(notes_of(dir / "config.toml", config), "");
  EXPECT_EQ(config.game.game_path, "D:/g");
}

TEST(BuiltinBundle, UnreadableTextGivesTheFallbackWithTheBuiltInKey) {
  LauncherBundle expected;
  expected.update_server_url = std::string(FALLBACK_UPDATE_SERVER_URL);
  // The comparisons below rest on these defaults of an otherwise untouched bundle, so they are
  // pinned first.
  EXPECT_EQ(expected.updater_version, "1.0.0");
  EXPECT_EQ(expected.window_width, 1100u);
  EXPECT_EQ(expected.window_height, 900u);

  EXPECT_EQ(load_builtin_bundle("project_name = 1\n"), expected);

  expected.manifest_public_key = kKey;
  // The key survives although the text is rejected as a whole: once for a negative width, once for
  // a broken table header after the key line. The other fields still come from the fallback.
  EXPECT_EQ(load_builtin_bundle("window_width = -1\nmanifest_public_key = \"" + kKey + "\"\n"), expected);
  EXPECT_EQ(load_builtin_bundle("manifest_public_key = \"" + kKey + "\"\n[broken\n"), expected);

  auto good = load_builtin_bundle(BUILTIN_BUNDLE_TEXT);
  EXPECT_EQ(good, parse_launcher_bundle(BUILTIN_BUNDLE_TEXT).value());
}

// What the first stage asked of the desktop shortcut: one start per call, with the logo it handed in.
struct ShortcutStarts {
  std::vector<std::string> logos;
  // The callback keeps a pointer to this object, so the object must outlive it. The logo source is
  // called at once and its bytes are stored; an empty source leaves a marker instead.
  ShortcutStart recorder() {
    return [this](LogoSource logo) { logos.push_back(logo ? logo() : "(no logo)"); };
  }
};

TEST(StartFirstStage, PreviewFileGivesTheBundleTrimmedImagePathsAndTheMergedConfig) {
  testing::TempDir dir;
  testing::ScopedCurrentDir cwd(dir.path());
  // The logo path is padded with a space and a no-break space, which trimming must remove. The
  // background path is only blanks around a TOML tab escape, so it trims to nothing and counts as
  // not set.
  testing::write_file(dir / "preview.toml",
                      "project_name = \"Превью\"\nupdate_server_url = \"https://p/r\"\n"
                      "launcher_logo_path = \" \xC2\xA0logo.png \"\nbackground_image_path = \" \\t \"\n");
  testing::write_file(dir / "config.toml", std::string(DEFAULT_CONFIG_TEXT));

  ShortcutStarts shortcut;
  auto state = start_first_stage({"launcher", "--preview", "preview.toml"}, BUILTIN_BUNDLE_TEXT, shortcut.recorder());
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_TRUE(shortcut.logos.empty());
  EXPECT_TRUE(state->preview);
  ASSERT_NE(state->runtime, nullptr);
  EXPECT_EQ(state->bundle.project_name, "Превью");
  EXPECT_EQ(state->preview_logo_path, "logo.png");
  EXPECT_EQ(state->preview_background_path, std::nullopt);
  EXPECT_EQ(state->config.server.update_server_url, "https://p/r");
  // The preview file names neither mirrors nor a key, so the merge leaves both empty.
  EXPECT_TRUE(state->config.server.mirrors.empty());
  EXPECT_EQ(state->config.server.manifest_public_key, "");
}

TEST(StartFirstStage, PreviewFailuresEndTheStart) {
  testing::TempDir dir;
  testing::ScopedCurrentDir cwd(dir.path());

  // Fails the test if the shortcut is started at all, even on a path that ends in an error.
  const ShortcutStart no_shortcut = [](LogoSource) { ADD_FAILURE() << "no shortcut in preview mode"; };
  auto missing = start_first_stage({"launcher", "--preview", "missing.toml"}, BUILTIN_BUNDLE_TEXT, no_shortcut);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  const std::string broken = "project_name = 5\n";
  testing::write_file(dir / "broken.toml", broken);
  auto refused = start_first_stage({"launcher", "--preview", "./broken.toml"}, BUILTIN_BUNDLE_TEXT, no_shortcut);
  ASSERT_FALSE(refused.ok());
  // The message repeats the path as it was typed, including the leading "./".
  EXPECT_EQ(refused.error(), "Некорректный TOML предпросмотра (./broken.toml): " + parse_preview_file(broken).error());
}

TEST(StartFirstStage, NormalModeUsesTheBuiltInBundleAndStartsTheShortcutWithTheLogo) {
  testing::TempDir dir;
  testing::ScopedCurrentDir cwd(dir.path());
  ShortcutStarts shortcut;
  // Without a path the option is ignored and the start is a normal one.
  auto state = start_first_stage({"launcher", "--preview"}, BUILTIN_BUNDLE_TEXT, shortcut.recorder());
  ASSERT_TRUE(state.ok()) << state.error();
  // Comparing the whole list also proves that the shortcut was started exactly once.
  EXPECT_EQ(shortcut.logos, std::vector<std::string>{std::string(default_logo_png())});
  EXPECT_TRUE(shortcut.logos.front().starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_FALSE(state->preview);
  EXPECT_EQ(state->bundle, parse_launcher_bundle(BUILTIN_BUNDLE_TEXT).value());
  EXPECT_EQ(state->preview_logo_path, std::nullopt);
  // The folder holds no config.toml, so the built-in configuration is what the bundle is merged
  // into.
  Config expected = default_config();
  merge_bundle_into_config(expected, state->bundle);
  EXPECT_EQ(state->config, expected);
}

TEST(StartFirstStage, ABundleTextHandedInReplacesTheBuiltInOneOutsidePreview) {
  testing::TempDir dir;
  testing::ScopedCurrentDir cwd(dir.path());
  const std::string text = "update_server_url = \"http://127.0.0.1:1/release\"\nmirrors = [\"http://127.0.0.1:2/r\"]\n";
  ShortcutStarts shortcut;
  auto state = start_first_stage({"launcher"}, text, shortcut.recorder());
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(state->bundle, parse_launcher_bundle(text).value());
  EXPECT_EQ(state->config.server.update_server_url, "http://127.0.0.1:1/release");
  EXPECT_EQ(state->config.server.mirrors, std::vector<std::string>{"http://127.0.0.1:2/r"});
  EXPECT_EQ(shortcut.logos.size(), 1u);
}

}  // namespace
}  // namespace launcher
