#pragma once
// The self-update's version document ("updater/version.json") and the order of version texts.
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/record_reader.hpp"
#include "shared/result.hpp"

namespace launcher {

struct UpdaterVersionInfo {
  std::string version;
  std::string url;
  std::string sha256;
  std::string changelog;
  std::string source_base_url;

  bool operator==(const UpdaterVersionInfo&) const = default;
};

// Reads one whole JSON document as a version document: an object (unknown keys skipped, a known
// key twice refused, "source_base_url" optional) or an array of four or five strings in field
// order. The JSON reader's error text on failure.
Result<UpdaterVersionInfo> parse_updater_version_info(std::string_view text);

// The number of one '.'-separated component of a version text, taken as it is: an optional leading
// '+' and then one or more ASCII digits that fit in 64 bits give their value; anything else (an
// empty component, a sign alone, a '-', a blank, a letter, an overflow) gives 0.
uint64_t parse_version_components(std::string_view component);

// True when version `a` is strictly greater than version `b`, comparing component by component with
// missing components as 0. Equal versions are never newer.
bool is_newer_version(std::string_view a, std::string_view b);

}  // namespace launcher

namespace launcher::record {

template <>
struct Traits<UpdaterVersionInfo> {
  using V = UpdaterVersionInfo;
  static constexpr std::string_view name = "struct UpdaterVersionInfo";
  static constexpr std::string_view length = "struct UpdaterVersionInfo with 5 elements";
  static constexpr auto fields =
      std::make_tuple(required("version", &V::version), required("url", &V::url), required("sha256", &V::sha256),
                      required("changelog", &V::changelog), defaulted("source_base_url", &V::source_base_url));
};

}  // namespace launcher::record
