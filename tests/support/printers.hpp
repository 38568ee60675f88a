/*
 * Overloads of PrintTo in the records' own namespace, where GoogleTest finds them by
 * argument-dependent lookup, so a failed comparison shows named fields instead of raw bytes.
 */
#pragma once
// Readable test failure output for the launcher's records.
#include <ostream>

#include "user/settings/launcher_settings.hpp"
#include "shared/updater_version.hpp"

namespace launcher {

// Strings are quoted but not escaped: a quote or line break inside one appears raw.
inline void PrintTo(const LauncherSettings& s, std::ostream* os) {
  *os << "{max_parallel_downloads=" << s.max_parallel_downloads << ", cache_in_appdata=" << s.cache_in_appdata
      << ", language=\"" << s.language << "\", preferred_update_server_url=\"" << s.preferred_update_server_url
      << "\"}";
}

inline void PrintTo(const UpdaterVersionInfo& v, std::ostream* os) {
  *os << "{version=\"" << v.version << "\", url=\"" << v.url << "\", sha256=\"" << v.sha256 << "\", changelog=\""
      << v.changelog << "\", source_base_url=\"" << v.source_base_url << "\"}";
}

}  // namespace launcher
