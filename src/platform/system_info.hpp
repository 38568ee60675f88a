#pragma once
// Facts about the machine and the user's session.
#include <string>

#include "platform/environment.hpp"

namespace launcher::platform {

// Logical processors available to this process (at least 1).
unsigned processor_count();

// The user's locale as a BCP-47 style name ("ru-RU", "en-US"); empty when unknown.
// On Linux it is read from LC_ALL, LC_MESSAGES or LANG, in that order.
std::string user_locale_name(const EnvLookup& env);

// The machine's hardware name as the system reports it ("x86_64", "aarch64"); empty when unknown.
std::string machine_name();

}  // namespace launcher::platform
