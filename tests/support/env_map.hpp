#pragma once
// An environment made of a fixed set of variables, for code that takes a platform::EnvLookup.
#include <map>
#include <string>

#include "platform/environment.hpp"

namespace launcher::testing {

inline platform::EnvLookup env_from(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace launcher::testing
