/*
 * Feeds small JSON messages through IpcMessage::parse and read_settings_form and checks which ones
 * give a form. The download count decides whether there is a form at all, while bad or absent
 * cache and language values fall back to defaults.
 */
#include "user/window/settings_form.hpp"

#include <gtest/gtest.h>

#include <string>

namespace launcher {
namespace {

// The message is left open after its cmd value, so fields must be empty or begin with a comma. A
// message that fails to parse is reported here, so it cannot pass unnoticed as a rejected form.
std::optional<SettingsForm> form_of(const std::string& fields) {
  auto message = IpcMessage::parse(R"({"cmd":"save_settings")" + fields + "}");
  EXPECT_TRUE(message) << fields;
  return message ? read_settings_form(*message) : std::nullopt;
}

// The number's spelling matters as well as its value: 4.0 and 4e0 equal four but are refused, and
// so is -0. 18446744073709551617 is 2^64 + 1, which would wrap to an accepted 1 if it were cut to
// 64 bits.
TEST(SettingsForm, TakesOnlyAWholeNumberFromOneToTwenty) {
  struct Case {
    const char* field;
    std::optional<uint64_t> count;
  } cases[] = {
      {R"(,"max_parallel_downloads":1)", 1},
      {R"(,"max_parallel_downloads":20)", 20},
      {R"(,"max_parallel_downloads":7)", 7},
      {R"(,"max_parallel_downloads":0)", std::nullopt},
      {R"(,"max_parallel_downloads":21)", std::nullopt},
      {R"(,"max_parallel_downloads":-1)", std::nullopt},
      {R"(,"max_parallel_downloads":-0)", std::nullopt},
      {R"(,"max_parallel_downloads":4.5)", std::nullopt},
      {R"(,"max_parallel_downloads":4.0)", std::nullopt},
      {R"(,"max_parallel_downloads":4e0)", std::nullopt},
      {R"(,"max_parallel_downloads":18446744073709551617)", std::nullopt},
      {R"(,"max_parallel_downloads":null)", std::nullopt},
      {R"(,"max_parallel_downloads":"4")", std::nullopt},
      {R"(,"max_parallel_downloads":true)", std::nullopt},
      {R"(,"max_parallel_downloads":[4])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto form = form_of(c.field);
    // Stops at a mismatch, because the comparison below reads c.count, which is empty for rejected
    // input.
    ASSERT_EQ(form.has_value(), c.count.has_value()) << c.field;
    if (form) {
      EXPECT_EQ(form->max_parallel_downloads, *c.count) << c.field;
    }
  }
}

// A value of the wrong type counts as absent: the string "false" and the number 0 both leave the
// cache flag true, and language 5 gives "en".
TEST(SettingsForm, CacheAndLanguageDefaults) {
  struct Case {
    const char* fields;
    SettingsForm form;
  } cases[] = {
      {"", {4, true, "en"}},
      {R"(,"cache_in_appdata":false,"language":"Русский")", {4, false, "ru"}},
      {R"(,"cache_in_appdata":"false","language":5)", {4, true, "en"}},
      {R"(,"cache_in_appdata":0,"language":"UA")", {4, true, "uk"}},
      {R"(,"cache_in_appdata":true,"language":"es")", {4, true, "es"}},
  };
  for (const auto& c : cases) {
    // A valid count is put in front each time, since without it there would be no form to compare.
    EXPECT_EQ(form_of(std::string(R"(,"max_parallel_downloads":4)") + c.fields), c.form) << c.fields;
  }
}

}  // namespace
}  // namespace launcher
