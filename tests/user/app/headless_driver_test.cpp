// The headless driver as a process: the start-up and the controller without the window, driven by
// JSON lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shared/json_value.hpp"
#include "support/log_lines.hpp"
#include "support/process_runner.hpp"

namespace launcher {
namespace {

class HeadlessDriver : public ::testing::Test {
 protected:
  // Runs the driver with the input lines; returns its output lines, each checked to be one JSON object.
  std::vector<std::string> run(const std::string& input) {
    testing::ProcessOptions options;
    options.cwd = dir.path();
    options.env_set = {{"HOME", dir.path().string()}};
    options.env_unset = {"APPDATA",     "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "LC_ALL",
                         "LC_MESSAGES", "LANG"};
    options.stdin_text = input;
    options.timeout_sec = 60;
    result = testing::run_process({HEADLESS_DRIVER_BINARY}, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    auto out = testing::lines_of(result.out);
    for (const auto& line : out) {
      auto value = parse_json_value(line);
      EXPECT_TRUE(value && value->is_object() && value->contains("event")) << line;
    }
    return out;
  }

  testing::TempDir dir;
  testing::ProcessOutput result;
};

TEST_F(HeadlessDriver, ExitCommandEndsItAfterTheStartEvents) {
  auto lines = run("{\"cmd\":\"exit\"}\n");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"event":"SourceReady","latency":0,"label":"Local"})",
                       R"({"event":"MirrorState","active_url":"http://127.0.0.1:18080/release","preferred_url":""})",
                       R"({"event":"Status","text":"Отмена обновления..."})",
                   }));
  EXPECT_NE(result.err.find("Пользователь завершил работу апдейтера"), std::string::npos) << result.err;
}

TEST_F(HeadlessDriver, EndOfInputEndsIt) {
  auto lines = run("");
  EXPECT_EQ(lines.size(), 2U);  // the start events only
}

TEST_F(HeadlessDriver, ACheckEndsWithItsFinalEventAndUnknownLinesAreSkipped) {
  // Exit waits for the running job, so its final event is printed before the driver ends.
  auto lines =
      run("not json\n{\"cmd\":\"minimize\"}\n{\"cmd\":\"start_check\",\"full_scan\":false}\n{\"cmd\":\"exit\"}\n");
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has(R"({"event":"UpdateRunning","running":true})"));
  EXPECT_TRUE(has(R"({"event":"Progress","file_percent":0.0,"total_percent":0.0})"));
  // Nothing listens on the bundle's update server: the job is still retrying when Exit cancels it,
  // and its final event is the last line.
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back() == R"({"event":"Cancelled"})" || lines.back().starts_with(R"({"event":"Error","text":")"))
      << result.out;
  EXPECT_NE(result.err.find("full_scan=false"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace launcher
