#pragma once
// Helpers for comparing log output: lines without their time of day and thread number.
#include <string>
#include <string_view>
#include <vector>

namespace launcher::testing {

// The text split into lines, without their line breaks.
std::vector<std::string> lines_of(std::string_view text);

// A log line without its leading "HH:MM:SS " time; "<no time> " and the line when it has none.
std::string without_time(std::string_view line);

// The line with the thread number of a debug record, "(12) ", replaced by "(N) ".
std::string with_thread_placeholder(std::string line);

}  // namespace launcher::testing
