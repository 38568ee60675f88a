/*
 * Small text helpers that cut log output into lines and take out the parts that differ from run to
 * run.
 */
#include "support/log_lines.hpp"

#include <cctype>

namespace launcher::testing {

// "a\n\nb\n" gives "a", "" and "b": blank lines are kept, but a final line break adds no empty
// line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string without_time(std::string_view line) {
  auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(line[i])) != 0; };
  // The size check comes first because the digit tests index up to position 7 unchecked.
  bool timed = line.size() >= 9 && digit(0) && digit(1) && line[2] == ':' && digit(3) && digit(4) && line[5] == ':' &&
               digit(6) && digit(7) && line[8] == ' ';
  if (!timed) return "<no time> " + std::string(line);
  return std::string(line.substr(9));
}

std::string with_thread_placeholder(std::string line) {
  size_t open = line.find('(');
  if (open == std::string::npos) return line;
  size_t i = open + 1;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) != 0) ++i;
  // Only the first "(" is looked at, so "f(x) (12) go" comes back unchanged.
  if (i == open + 1 || i + 1 >= line.size() || line[i] != ')' || line[i + 1] != ' ') return line;
  return line.replace(open, i + 1 - open, "(N)");
}

}  // namespace launcher::testing
