/*
 * Builds the environment for a child process from this process's own, and turns lists of strings
 * into the pointer arrays that a spawn call takes.
 */
#include "support/child_environment.hpp"

extern char** environ;

namespace launcher::testing {

std::vector<std::string> environment_with(const std::vector<std::string>& unset,
                                          const std::map<std::string, std::string>& set) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    // An entry without an equals sign is dropped.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removal comes first, so a name in both lists ends up set.
  for (const auto& name : unset) env.erase(name);
  for (const auto& [name, value] : set) env[name] = value;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> c_string_pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  // One extra slot for the closing null pointer.
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace launcher::testing
