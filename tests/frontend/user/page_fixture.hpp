#pragma once
// A fixture with the built-in page loaded in WebKit and booted with the standard record.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/page_harness.hpp"

namespace launcher::testing {

// Set by the test program's main once the X server and GTK are up ("" when they are).
extern std::string page_gui_error;

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(page_gui_error.empty()) << page_gui_error;
    page = std::make_unique<PageHarness>();
    ASSERT_TRUE(page->load_page()) << "the page did not finish loading";
    if (boot_at_start) page->boot(record());
  }

  // The record that SetUp boots with; tests override fields before calling boot again.
  virtual nlohmann::json record() { return basic_boot_record(); }

 public:

  nlohmann::json js(const std::string& body) { return page->eval(body); }
  std::string text_of(const std::string& selector) {
    auto v = page->eval("var e = document.querySelector(" + nlohmann::json(selector).dump() +
                        "); return e ? e.textContent : null;");
    return v.is_string() ? v.get<std::string>() : std::string("<missing>");
  }
  std::string width_of(const std::string& id) {
    auto v = page->eval("return document.getElementById(" + nlohmann::json(id).dump() + ").style.width;");
    return v.is_string() ? v.get<std::string>() : std::string("<missing>");
  }
  void click(const std::string& selector) {
    page->eval("document.querySelector(" + nlohmann::json(selector).dump() + ").click();");
  }

  bool boot_at_start = true;
  std::unique_ptr<PageHarness> page;
};

}  // namespace launcher::testing
