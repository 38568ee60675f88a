#pragma once
// A page view for tests: keeps every script it is asked to evaluate.
#include <string>
#include <vector>

#include "user/window/page_view.hpp"

namespace launcher::testing {

class RecordingPageView : public PageView {
 public:
  void evaluate(const std::string& script) override { scripts.push_back(script); }
  std::vector<std::string> scripts;
};

}  // namespace launcher::testing
