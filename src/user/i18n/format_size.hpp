#pragma once
#include <cstdint>
#include <string>

namespace launcher {

// A byte count as the size text shown on the page: "1023 B", "1.50 KB", "1024.00 KB", "1.00 MB",
// "5120.00 GB". Two decimals rounded to nearest, always a point as decimal separator whatever the
// process locale, no digit grouping, no unit above GB.
std::string format_size(uint64_t bytes);

}  // namespace launcher
