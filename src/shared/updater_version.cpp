/*
 * Reads the version document through its field table and orders version texts as lists of numbers.
 * is_newer_version splits both texts at the dots, has each piece turned into a number and compares
 * from the left. No text is refused there, so "1.x" ranks the same as "1.0".
 */
#include "shared/updater_version.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace launcher {
namespace {

std::vector<uint64_t> version_numbers(std::string_view text) {
  std::vector<uint64_t> out;
  for (;;) {
    auto dot = text.find('.');
    // On the last piece the search gives npos and substr takes all that is left. "1..2" gives 1,
    // 0, 2, and an empty text a single 0.
    out.push_back(parse_version_components(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

Result<UpdaterVersionInfo> parse_updater_version_info(std::string_view text) {
  return record::read_json<UpdaterVersionInfo>(text);
}

uint64_t parse_version_components(std::string_view component) {
  if (!component.empty() && component.front() == '+') component.remove_prefix(1);
  if (component.empty()) return 0;
  for (char c : component) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(component.data(), component.data() + component.size(), value);
  if (ec != std::errc{} || end != component.data() + component.size()) return 0;
  return value;
}

bool is_newer_version(std::string_view a, std::string_view b) {
  const auto x = version_numbers(a);
  const auto y = version_numbers(b);
  const size_t n = std::max(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t xi = i < x.size() ? x[i] : 0;
    const uint64_t yi = i < y.size() ? y[i] : 0;
    // The first difference decides, by number and not by text: 1.10 is newer than 1.9.
    if (xi != yi) return xi > yi;
  }
  return false;
}

}  // namespace launcher
