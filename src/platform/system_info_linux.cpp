/*
 * Asks the scheduler, the environment and uname about the host, and turns a failed or empty answer
 * into a fallback value instead of an error.
 */
#include "platform/system_info.hpp"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace launcher::platform {

unsigned processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask can be smaller than the machine: a process pinned to 2 of 8 processors gets
  // 2 here.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1U;
}

std::string user_locale_name(const EnvLookup& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env(name);
    if (!value || value->empty()) continue;
    std::string v = *value;
    // "ru_RU.UTF-8@euro" -> "ru_RU"
    if (auto cut = v.find_first_of(".@"); cut != std::string::npos) v.resize(cut);
    // This ends the search: LC_ALL=C.UTF-8 gives the empty name even when LANG is ru_RU.UTF-8.
    if (v == "C" || v == "POSIX" || v.empty()) return {};
    for (char& c : v) {
      if (c == '_') c = '-';
    }
    return v;
  }
  return {};
}

std::string machine_name() {
  struct utsname name {};
  if (::uname(&name) != 0) return {};
  return name.machine;
}

}  // namespace launcher::platform
