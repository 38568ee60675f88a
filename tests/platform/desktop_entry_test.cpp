/*
 * Checks the text of a desktop entry and the creation of the file that holds it. Entry texts are
 * read back through GLib, so the quoting is judged by the program it would start; a few are also
 * compared literally. The file tests work in temporary folders and check both the reported outcome
 * and what is left on disk. The read-only folder is tried from a child process, since root is not
 * stopped by folder permissions.
 */
#include "platform/desktop_entry.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/process_runner.hpp"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The program and arguments that a desktop would run for the entry: GLib's own key-file reader
// (string-level escapes), the field-code step ("%%" gives '%'), then its shell-rule argument parser.
std::vector<std::string> run_line_as_desktops_read_it(const std::string& text, std::string* name = nullptr) {
  // Stays empty on each failure path, so the caller's comparison fails as well as the failure
  // recorded here.
  std::vector<std::string> argv_out;
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    g_key_file_free(file);
    return argv_out;
  }
  // This call undoes the key file's own escapes, turning a doubled backslash into one, before the
  // Exec quoting rules are applied.
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
  if (name != nullptr) {
    // No error is asked for here: a missing Name gives an empty string, and `error` stays free for
    // the Exec lookup.
    gchar* n = g_key_file_get_string(file, "Desktop Entry", "Name", nullptr);
    *name = n != nullptr ? n : "";
    g_free(n);
  }
  // The strings returned by GLib are separate allocations, so exec outlives the key file and is
  // freed on its own below.
  g_key_file_free(file);
  if (exec == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return argv_out;
  }
  std::string expanded;
  for (const char* p = exec; *p != '\0'; ++p) {
    // Skipping the first of two percent signs leaves one: "100%%" becomes "100%".
    if (p[0] == '%' && p[1] == '%') ++p;
    expanded += *p;
  }
  g_free(exec);
  gint argc = 0;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, &error)) {
    ADD_FAILURE() << error->message << " in " << expanded;
    g_error_free(error);
    return argv_out;
  }
  // The arguments are copied out before g_strfreev releases the array and its strings.
  for (gint i = 0; i < argc; ++i) argv_out.emplace_back(argv[i]);
  g_strfreev(argv);
  return argv_out;
}

TEST(DesktopEntry, ExecRunsExactlyTheProgramWhateverItsPathHolds) {
  // Most of these paths hold characters with a meaning to the key file, the field codes or the
  // shell rules, and one has non-ASCII letters.
  const char* paths[] = {
      "/opt/korvex/launcher",
      "/home/player/My Games/launcher",
      "/home/player/\"quoted\"/launcher",
      "/home/player/$HOME/launcher",
      "/home/player/`id`/launcher",
      "/home/player/back\\slash/launcher",
      "/home/player/100%/launcher",
      "/home/player/%f %u/launcher",
      "/home/player/it's/launcher",
      "/home/игрок/Игры/лаунчер",
      "/home/player/a;b&c|d<e>f*g?h#i(j)k~l=m\\\\n/launcher",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    // The fields are the name, the program, its working folder and the icon. The backslash in the
    // name tests key-file escaping apart from Exec quoting.
    auto text = desktop_entry_text({"Лаунчер \\ tools", path, fs::path(path).parent_path(), "/x/icon.png"});
    ASSERT_TRUE(text.ok()) << text.error();
    std::string name;
    // The expected list has one element, so a path split at a space fails as surely as a changed
    // character.
    EXPECT_EQ(run_line_as_desktops_read_it(*text, &name), std::vector<std::string>{path}) << *text;
    EXPECT_EQ(name, "Лаунчер \\ tools");
  }
}

TEST(DesktopEntry, HoldsTheKeysOfALauncherEntry) {
  auto text = desktop_entry_text({"launcher", "/opt/k v/launcher", "/opt/k v", "/home/p/.local/share/K/logo.png"});
  ASSERT_TRUE(text.ok()) << text.error();
  // Only Exec is split into arguments, so its path with a space is quoted while the same folder
  // stands bare in Path.
  EXPECT_EQ(*text,
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=launcher\nComment=launcher\n"
            "Exec=\"/opt/k v/launcher\"\nPath=/opt/k v\nIcon=/home/p/.local/share/K/logo.png\nTerminal=false\n");
  // An empty working folder or icon drops its whole line, and a program path without special
  // characters is written unquoted.
  auto bare = desktop_entry_text({"launcher", "/opt/launcher", "", ""});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->find("Path="), std::string::npos);
  EXPECT_EQ(bare->find("Icon="), std::string::npos);
  EXPECT_NE(bare->find("\nExec=/opt/launcher\n"), std::string::npos);
}

TEST(DesktopEntry, RefusesControlCharactersAndInvalidUtf8) {
  // A line break would end the Exec line early and start another. The bytes 0xff and 0xfe never
  // occur in valid UTF-8.
  for (const std::string& path : {std::string("/opt/a\nb/launcher"), std::string("/opt/a\tb"), std::string("/opt/\x7f"),
                                 std::string("/opt/\xff\xfe/launcher")}) {
    auto text = desktop_entry_text({"launcher", path, "", ""});
    EXPECT_FALSE(text.ok()) << path;
  }
  auto named = desktop_entry_text({"bad\rname", "/opt/launcher", "", ""});
  ASSERT_FALSE(named.ok());
  // The error begins with the key whose value was refused, here the name and not the program.
  EXPECT_EQ(named.error(), "Name: текст содержит управляющие символы");
}

TEST(WriteNewFile, CreatesTheFileWholeWithItsModeAndNothingElse) {
  TempDir dir;
  // The mask is process-wide. Fixing it at 022 makes the expected mode independent of the
  // caller's, as 0755 loses no bits to it, and it is put back before an assertion can leave the
  // test.
  const mode_t previous = ::umask(022);
  auto written = write_new_file(dir.path(), "launcher.desktop", "contents", 0755);
  ::umask(previous);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, NewFileOutcome::Created);
  EXPECT_EQ(read_file(dir / "launcher.desktop"), "contents");
  EXPECT_EQ(fs::status(dir / "launcher.desktop").permissions(), fs::perms(0755));
  // A count of one shows that no temporary file was left beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteNewFile, NeverReplacesWhatHasTheName) {
  TempDir dir;
  write_file(dir / "empty.desktop", "");
  fs::create_symlink(dir / "gone", dir / "dangling.desktop");
  fs::create_directories(dir / "folder.desktop");
  // A taken name is a successful result with its own outcome, not an error, whether a file, a link
  // or a folder holds it.
  for (const char* name : {"empty.desktop", "dangling.desktop", "folder.desktop"}) {
    auto written = write_new_file(dir.path(), name, "contents", 0755);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(*written, NewFileOutcome::AlreadyThere) << name;
  }
  EXPECT_EQ(read_file(dir / "empty.desktop"), "");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.desktop"));
  // The link's target must not appear: an open that followed the dangling link would have created
  // it.
  EXPECT_FALSE(fs::exists(dir / "gone"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

// Root writes into read-only folders: the write into folder args[0] is made as the unprivileged
// user; 0 when it is refused with the system's text.
LAUNCHER_CHILD_BODY(WriteNewFileAsUnprivilegedUser) {
  // Exit code 2 tells a failed change of user apart from a wrong write result, which gives 1.
  if (::geteuid() == 0 && !testing::become_unprivileged()) return 2;
  auto read_only = write_new_file(args.at(0), "launcher.desktop", "x", 0755);
  return !read_only.ok() && read_only.error() == "Permission denied (os error 13)" ? 0 : 1;
}

TEST(WriteNewFile, AFolderThatIsMissingOrReadOnlyFailsAndStaysAsItWas) {
  TempDir dir;
  // The missing folder is reported and must not be created along the way.
  auto missing = write_new_file(dir / "Desktop", "launcher.desktop", "x", 0755);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "Desktop"));

  fs::create_directories(dir / "ro");
  // The unprivileged child must be able to pass through the outer folder; otherwise it would get
  // the same error text without ever reaching the read-only one.
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(dir / "ro", fs::perms(0555));
  const fs::path ro = dir / "ro";
  const auto child = testing::run_child("WriteNewFileAsUnprivilegedUser", {ro.string()});
  EXPECT_EQ(child.exit_code, 0) << child.err;
  fs::permissions(ro, fs::perms(0755));
  EXPECT_TRUE(fs::is_empty(ro));
}

}  // namespace
}  // namespace launcher::platform
