#pragma once
// The page inside the window, as the rest of the window code sees it: it can only evaluate script.
#include <string>

namespace launcher {

class PageView {
 public:
  virtual ~PageView() = default;
  // Evaluates the script in the page; its result and any error are ignored. Main thread only.
  virtual void evaluate(const std::string& script) = 0;
};

}  // namespace launcher
