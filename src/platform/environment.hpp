#pragma once
// Environment variables, behind a lookup that tests can replace.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::platform {

// Returns the variable's value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup system_environment();

}  // namespace launcher::platform
