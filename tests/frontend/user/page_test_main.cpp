// The page tests' program: one private X server and one GTK for all of them.
#include <gtest/gtest.h>

#include "frontend/user/page_fixture.hpp"

// GTK, fontconfig and WebKit keep allocations until the process ends.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace launcher::testing {
std::string page_gui_error;
}

namespace {

class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    if (!launcher::testing::PageHarness::init_gui(&error)) launcher::testing::page_gui_error = "no GUI: " + error;
  }
  void TearDown() override { launcher::testing::PageHarness::shutdown_gui(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new GuiEnvironment);
  return RUN_ALL_TESTS();
}
