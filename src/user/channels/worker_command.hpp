#pragma once
// One command from the window to the controller.
#include <string>
#include <variant>

namespace launcher {

struct WorkerCommand {
  struct StartGame {};
  struct StartCheck {
    bool full_scan = false;
  };
  struct SetUpdateServer {
    std::string url;  // empty: back to the automatic choice
    bool rerun_check = false;
  };
  struct Cancel {};
  struct Exit {};

  using Variant = std::variant<StartGame, StartCheck, SetUpdateServer, Cancel, Exit>;
  Variant value;
};

}  // namespace launcher
