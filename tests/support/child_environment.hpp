#pragma once
// What a test hands to posix_spawn: the environment of this process with some names removed and
// some set, and the NULL-ended pointer arrays the call takes.
#include <map>
#include <string>
#include <vector>

namespace launcher::testing {

// This process's environment without `unset`, then with `set` added (replacing a name already
// there), as "NAME=value" texts in name order.
std::vector<std::string> environment_with(const std::vector<std::string>& unset,
                                          const std::map<std::string, std::string>& set);

// Pointers to the texts followed by a null pointer; valid while `texts` is unchanged.
std::vector<char*> c_string_pointers(std::vector<std::string>& texts);

}  // namespace launcher::testing
