#include "user/i18n/error_chain_text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace launcher {
namespace {

TEST(ErrorChainText, JoinsCausesThatAddSomething) {
  struct Case {
    std::string text;
    std::vector<std::string> causes;
    std::string out;
  } cases[] = {
      {"request failed", {}, "request failed"},
      {"error sending request: connection refused",
       {"connection refused"},
       "error sending request: connection refused"},
      {"error sending request",
       {"tcp connect error", "Connection refused (os error 111)"},
       "error sending request → tcp connect error → Connection refused (os error 111)"},
      {"a", {"", "b", ""}, "a → b"},
      {"a", {"b", "b"}, "a → b"},                 // the repeat ends the text built so far
      {"a", {"b", "a → b"}, "a → b"},             // compared with the whole text built so far
      {"x: timed out", {"out"}, "x: timed out"},  // byte-wise tail, not word-wise
      {"", {"cause"}, " → cause"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_chain_text(c.text, c.causes), c.out) << c.text;
}

}  // namespace
}  // namespace launcher
