#pragma once
// The news items and change-log entries that the player has seen ("feed_seen.json").
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/environment.hpp"
#include "shared/result.hpp"

namespace launcher {

// Error of a save when there is no roaming folder.
inline constexpr std::string_view FEED_SEEN_NO_PATH_ERROR = "Не удалось определить путь для feed_seen.json";

// Two seen maps: fingerprint → 1, members in ascending byte order of their names.
struct FeedSeen {
  nlohmann::json changelog = nlohmann::json::object();
  nlohmann::json news = nlohmann::json::object();

  // {"changelog": {...}, "news": {...}}
  nlohmann::json to_json() const;
};

// A seen map of any value: not an object gives {}; of an object, the members whose value counts
// as set (true, an integer other than 0, a non-empty string) each with the value 1. Never fails.
nlohmann::json normalize_seen_map(const nlohmann::json& value);

// The seen record of a payload sent by the page: "news" and "changelog" through
// `normalize_seen_map`, an empty map for what is missing.
FeedSeen feed_seen_from_payload(const nlohmann::json& payload);

// The file text: pretty JSON with two blanks per level, no line feed after the last brace.
Result<std::string> feed_seen_text(const FeedSeen& seen);

// Writes the page's payload to "feed_seen.json" in normal form, creating its folders first. The
// file is replaced as a whole (temporary file and rename), so an interrupted save leaves the old
// file.
Status save_feed_seen(const nlohmann::json& payload, const platform::EnvLookup& env = platform::system_environment());

// Reads a seen record from a file's text; text that is not valid JSON gives two empty maps, and
// each map is taken from the root through `normalize_seen_map`.
FeedSeen parse_feed_seen(std::string_view text);

// The seen record at start: no roaming folder, no file or a file that cannot be read gives two
// empty maps; otherwise `parse_feed_seen` of its text.
FeedSeen load_feed_seen(const platform::EnvLookup& env = platform::system_environment());

}  // namespace launcher
