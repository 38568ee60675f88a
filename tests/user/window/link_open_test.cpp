/*
 * Checks which links may leave the launcher and how they are handed to the system's opener.
 * is_openable_web_url decides on the text alone; shell_open_url accepts or refuses links in line
 * with it, then starts the opener program, for which a recording script stands in here.
 */
#include "user/window/link_open.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/process_runner.hpp"
#include "support/recording_script.hpp"

namespace launcher {
namespace {

using testing::RecordingScript;
using testing::TempDir;

TEST(OpenableWebUrl, OnlyPlainWebAddressesWithAHost) {
  // The address is a std::string so that a NUL can be part of it. In the row with length 24, the
  // 23 characters up to the last slash are followed by the NUL, and the "x" is cut off.
  struct Case {
    std::string url;
    bool openable;
  } cases[] = {
      {"https://korvex.example/news?id=1#top", true},
      {"http://korvex.example", true},
      {"HTTPS://Korvex.Example/A", true},
      {"https://korvex.example:8443/x%20y", true},
      {"https://пример.example/новости", true},
      {"javascript:alert(1)", false},
      {"JavaScript://korvex.example/%0Aalert(1)", false},
      {"file:///etc/passwd", false},
      {"file://localhost/etc/passwd", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"/usr/bin/xterm", false},
      {"~/.bashrc", false},
      {"launcher.desktop", false},
      {"ftp://korvex.example/", false},
      {"mailto:a@korvex.example", false},
      {"https:korvex.example", false},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"https://\\\\korvex.example/", false},
      {"", false},
      {" https://korvex.example/", false},
      {"https://korvex.example/a b", false},
      {"https://korvex.example/a\tb", false},
      {"https://korvex.example/\n--help", false},
      {"https://korvex.example/\r", false},
      {std::string("https://korvex.example/\0x", 24), false},
      {"https://korvex.example/\x7f", false},
      {"https://korvex.example/\xc2\x85", false},      // NEL, a C1 control
      {"https://korvex.example/\xe2\x80\xa8", false},  // line separator
      {"https://korvex.example/\xc2\xa0", false},      // no-break space
      {"https://korvex.example/\xff", false},          // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_web_url(c.url), c.openable) << c.url;
}

TEST(OpenableWebUrl, AtMostEightKibibytes) {
  const std::string head = "https://korvex.example/";
  // The limit counts the whole address, head included, so this one is exactly kMaxOpenUrlBytes
  // long.
  EXPECT_TRUE(is_openable_web_url(head + std::string(kMaxOpenUrlBytes - head.size(), 'a')));
  EXPECT_FALSE(is_openable_web_url(head + std::string(kMaxOpenUrlBytes - head.size() + 1, 'a')));
}

TEST(ShellOpenUrl, HandsTheLinkToTheOpenerOrRefusesIt) {
  TempDir dir;
  RecordingScript opener(dir / "opener");
  const std::string url = "https://korvex.example/news?id=1&x=$(id)";
  ASSERT_TRUE(shell_open_url(url, opener.path()).ok());
  auto record = opener.wait_for_record();
  ASSERT_TRUE(record);
  // The link arrives as one unchanged argument: no shell reads it, or "&" and "$(id)" would have
  // been acted on.
  EXPECT_EQ(record->args, std::vector<std::string>{url});
  // The finished opener must be waited for, or each opened link would leave a zombie process
  // behind.
  EXPECT_TRUE(testing::child_collected(record->pid));

  Status refused = shell_open_url("file:///etc/passwd", opener.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Система не смогла открыть ссылку: file:///etc/passwd");
  // Still the one run from before, so the refusal came before a process was started.
  EXPECT_EQ(opener.runs(), 1);

  Status missing = shell_open_url("https://korvex.example/", dir / "no-such-opener");
  ASSERT_FALSE(missing.ok());
  // An opener that cannot be started gives the same text as a refused link, so a caller cannot
  // tell the two apart by the message.
  EXPECT_EQ(missing.error(), "Система не смогла открыть ссылку: https://korvex.example/");
}

}  // namespace
}  // namespace launcher
