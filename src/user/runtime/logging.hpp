#pragma once
// The process-wide terminal logger: one line per record, errors on standard error and every other
// record on standard output, flushed after each record.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace launcher::logging {

// Module names used as log targets.
inline constexpr const char* kLauncher = "Launcher";
inline constexpr const char* kGui = "Launcher::gui";
inline constexpr const char* kServerSelector = "Launcher::server_selector";
inline constexpr const char* kSelfUpdater = "Launcher::self_updater";
inline constexpr const char* kDesktopShortcut = "Launcher::desktop_shortcut";
inline constexpr const char* kHomeHeroServers = "Launcher::home_hero_servers";

// One record as it is written: "HH:MM:SS [LEVEL] message\n" in UTC; debug records also carry
// "(thread) target: " before the message. With `colour` the level tag alone is coloured.
std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        unsigned thread_number, std::string_view target, std::string_view message, bool colour);

// This thread's number: threads are numbered from 1 in the order they first ask.
unsigned current_thread_number();

// Installs the terminal logger on the given streams (standard output and error by default).
// Later calls keep the first logger; records written before the first call are dropped.
void install(std::FILE* out = stdout, std::FILE* err = stderr);

// The logger of one target; records are written by the installed logger's rules.
spdlog::logger& get(std::string_view target);

template <class... Args>
void info(std::string_view target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  get(target).info(fmt, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  get(target).warn(fmt, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  get(target).error(fmt, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  get(target).debug(fmt, std::forward<Args>(args)...);
}

}  // namespace launcher::logging
