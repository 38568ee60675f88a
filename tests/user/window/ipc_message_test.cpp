/*
 * Checks how text posted by the page becomes an IpcMessage. Parsing succeeds only for one complete
 * JSON object with a string "cmd", within a size limit; after that, fields are read by type, and a
 * wrong type looks the same as a missing field.
 */
#include "user/window/ipc_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace launcher {
namespace {

TEST(IpcMessage, ReadsAnObjectWithAStringCommand) {
  auto message = IpcMessage::parse(R"({"cmd":"open_url","url":"https://a.example","n":3,"b":false})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->cmd(), "open_url");
  EXPECT_EQ(message->string_field("url"), "https://a.example");
  EXPECT_EQ(message->bool_field("b"), false);
  // A field of another type counts as absent.
  EXPECT_EQ(message->string_field("n"), std::nullopt);
  EXPECT_EQ(message->bool_field("url"), std::nullopt);
  EXPECT_EQ(message->string_field("missing"), std::nullopt);
  // field gives the raw JSON value whatever its type, so null here means only that the key is
  // absent.
  ASSERT_NE(message->field("n"), nullptr);
  EXPECT_EQ(*message->field("n"), 3);
  EXPECT_EQ(message->field("missing"), nullptr);
}

TEST(IpcMessage, RefusesWhatIsNotACommandObject) {
  const char* texts[] = {
      "",
      "not json",
      R"({"cmd":"exit")",
      R"({"cmd":"exit"} trailing)",
      "\xEF\xBB\xBF{\"cmd\":\"exit\"}",
      R"(["exit"])",
      R"("exit")",
      "null",
      "{}",
      R"({"cmd":null})",
      R"({"cmd":1})",
      R"({"cmd":["exit"]})",
      R"({"command":"exit"})",
  };
  for (const char* text : texts) EXPECT_FALSE(IpcMessage::parse(text)) << text;
}

TEST(IpcMessage, DropsMessagesOverOneMebibyteUnread) {
  const std::string head = R"({"cmd":"exit","pad":")";
  const std::string tail = R"("})";
  // The padding fills what head and tail leave, so the message is exactly at the limit and one
  // more character is the sole difference in the refused one.
  std::string at_limit = head + std::string(kMaxIpcMessageBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), kMaxIpcMessageBytes);
  EXPECT_TRUE(IpcMessage::parse(at_limit));
  std::string over = head + std::string(kMaxIpcMessageBytes - head.size() - tail.size() + 1, 'x') + tail;
  EXPECT_FALSE(IpcMessage::parse(over));
}

TEST(IpcMessage, DeepNestingIsRefusedWithoutHarm) {
  // The 400'000 brackets stay below one mebibyte, so the size limit does not stop this text; the
  // refusal has to come from parsing, without exhausting the stack.
  std::string deep = R"({"cmd":"exit","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_FALSE(IpcMessage::parse(deep));
}

}  // namespace
}  // namespace launcher
