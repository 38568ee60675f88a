/*
 * Checks how a JSON message from the page becomes a worker command, comparing a text description
 * of the result with the expected one.
 */
#include "user/channels/worker_command_json.hpp"

#include <gtest/gtest.h>

#include "support/worker_command_text.hpp"

namespace launcher {
namespace {

using testing::describe;

TEST(WorkerCommandJson, ReadsThePageCommandsWithTheirDefaults) {
  struct Case {
    const char* message;
    const char* command;
  };
  // A field that is absent or of the wrong type falls back to its default instead of refusing the
  // command: the string "false" leaves full_scan true, and a numeric url becomes empty. Command
  // names are case-sensitive, and a message that is not an object gives no command.
  const Case cases[] = {
      {R"({"cmd":"start_game"})", "StartGame"},
      {R"({"cmd":"start_check"})", "StartCheck(true)"},
      {R"({"cmd":"start_check","full_scan":false})", "StartCheck(false)"},
      {R"({"cmd":"start_check","full_scan":"false"})", "StartCheck(true)"},
      {R"({"cmd":"set_update_server"})", "SetUpdateServer(,false)"},
      {R"({"cmd":"set_update_server","url":"https://a","rerun_check":true})", "SetUpdateServer(https://a,true)"},
      {R"({"cmd":"set_update_server","url":5,"rerun_check":1})", "SetUpdateServer(,false)"},
      {R"({"cmd":"cancel_update"})", "Cancel"},
      {R"({"cmd":"exit"})", "Exit"},
      {R"({"cmd":"minimize"})", "none"},
      {R"({"cmd":"EXIT"})", "none"},
      {R"({"cmd":1})", "none"},
      {R"({"full_scan":true})", "none"},
      {R"(["exit"])", "none"},
      {R"("exit")", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(worker_command_from_message(nlohmann::json::parse(c.message))), c.command) << c.message;
  }
}

}  // namespace
}  // namespace launcher
