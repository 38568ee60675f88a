#pragma once
// Opening a link that the page asks for in the desktop's browser. Only plain web addresses are
// handed on: the page shows links from feeds and a remote game-server panel, and the desktop's
// opener would also run other schemes (javascript:, file:, a local path, a desktop file).
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/shell_open.hpp"
#include "shared/result.hpp"

namespace launcher {

// Longer links are refused: no real page link comes near it.
inline constexpr size_t kMaxOpenUrlBytes = 8 * 1024;

// The failure text of a link that was refused or could not be opened: this, then the link.
inline constexpr std::string_view kOpenUrlFailedPrefix = "Система не смогла открыть ссылку: ";

// True for a link that may be opened: at most kMaxOpenUrlBytes, valid UTF-8 without control
// characters or white space, starting with "http://" or "https://" (scheme letters in any case) and
// naming a host.
bool is_openable_web_url(std::string_view url);

// Hands an openable link to the opener as its one argument (no shell) without waiting for it.
// Fails with kOpenUrlFailedPrefix and the link when the link is refused or the opener cannot be started.
Status shell_open_url(std::string_view url, const std::filesystem::path& opener = platform::kDefaultOpener);

}  // namespace launcher
