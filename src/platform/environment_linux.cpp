#include "platform/environment.hpp"

#include <cstdlib>

namespace launcher::platform {

EnvLookup system_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace launcher::platform
