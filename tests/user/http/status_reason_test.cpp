/*
 * Checks the text for HTTP status codes: status_text joins the number with its standard phrase or,
 * for a code without one, with a fixed marker, while status_reason gives the phrase alone.
 */
#include "user/http/status_reason.hpp"

#include <gtest/gtest.h>

namespace launcher::http {
namespace {

TEST(StatusReason, StatusTextUsesTheStandardPhraseOrTheUnknownMarker) {
  struct Case {
    long status;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {206, "206 Partial Content"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {416, "416 Range Not Satisfiable"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {420, "420 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text) << c.status;
}

// Here a missing phrase is an empty string, not the marker, and numbers outside the HTTP range
// such as 0 and -1 are accepted as input.
TEST(StatusReason, CodesWithoutAPhraseGiveAnEmptyReason) {
  EXPECT_EQ(status_reason(404), "Not Found");
  EXPECT_TRUE(status_reason(0).empty());
  EXPECT_TRUE(status_reason(-1).empty());
  EXPECT_TRUE(status_reason(306).empty());
}

}  // namespace
}  // namespace launcher::http
