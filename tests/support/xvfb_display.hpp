#pragma once
// A private X server (Xvfb) for tests that show windows: it picks a free display number itself
// and is stopped with the object.
#include <string>
#include <sys/types.h>

namespace launcher::testing {

class XvfbDisplay {
 public:
  XvfbDisplay() = default;
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // Starts Xvfb with one screen of the given size; false (and the reason in `error`) on failure.
  bool start(int width, int height, std::string* error);
  void stop();
  // ":N" once started.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace launcher::testing
