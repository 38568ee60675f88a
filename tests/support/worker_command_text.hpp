/*
 * Visits the active alternative of a command's variant to build the text; the optional overload
 * passes a present command on to the other one.
 */
#pragma once
// A window command as a short text, for comparing in tests: "StartCheck(true)",
// "SetUpdateServer(url,false)", …; "none" for no command.
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "user/channels/worker_command.hpp"

namespace launcher::testing {

inline std::string describe(const WorkerCommand& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The tests run at compile time, once per alternative, so a new alternative needs its own
        // branch here to return a text.
        if constexpr (std::is_same_v<T, WorkerCommand::StartGame>) return "StartGame";
        if constexpr (std::is_same_v<T, WorkerCommand::StartCheck>) {
          return std::string("StartCheck(") + (v.full_scan ? "true" : "false") + ")";
        }
        if constexpr (std::is_same_v<T, WorkerCommand::SetUpdateServer>) {
          // For url "a" and rerun_check false this gives "SetUpdateServer(a,false)"; the url goes
          // in unescaped.
          return "SetUpdateServer(" + v.url + "," + (v.rerun_check ? "true" : "false") + ")";
        }
        if constexpr (std::is_same_v<T, WorkerCommand::Cancel>) return "Cancel";
        if constexpr (std::is_same_v<T, WorkerCommand::Exit>) return "Exit";
      },
      c.value);
}

inline std::string describe(const std::optional<WorkerCommand>& c) { return c ? describe(*c) : "none"; }

}  // namespace launcher::testing
