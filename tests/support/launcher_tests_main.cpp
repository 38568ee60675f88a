// The test program's entry: a child body when its command line asks for one, the tests otherwise.
#include <gtest/gtest.h>

#include "support/child_process.hpp"

int main(int argc, char** argv) {
  launcher::testing::run_child_body_if_asked(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
