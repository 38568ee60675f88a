/*
 * Turns the page's record of seen news and change-log entries into two normalised JSON maps and
 * moves them to and from disk. Page payloads and file text both pass through
 * feed_seen_from_payload, so the same filtering applies on save and on load. Loading falls back to
 * empty maps on failure, while saving reports its errors to the caller.
 */
#include "user/settings/feed_seen.hpp"

#include <system_error>

#include "shared/atomic_write.hpp"
#include "shared/json_value.hpp"
#include "shared/os_error.hpp"
#include "shared/text_file.hpp"
#include "user/settings/per_user_paths.hpp"

namespace launcher {
namespace {

// Fractional numbers, null, arrays and objects don't count, so 1.0 is dropped, while the strings
// "0" and "false" count because they are not empty.
bool counts_as_set(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return false;
}

nlohmann::json member_map(const nlohmann::json& root, const char* key) {
  if (!root.is_object()) return nlohmann::json::object();
  auto it = root.find(key);
  if (it == root.end()) return nlohmann::json::object();
  return normalize_seen_map(*it);
}

}  // namespace

nlohmann::json FeedSeen::to_json() const { return nlohmann::json{{"changelog", changelog}, {"news", news}}; }

nlohmann::json normalize_seen_map(const nlohmann::json& value) {
  auto out = nlohmann::json::object();
  if (!value.is_object()) return out;
  // Members of an object are kept sorted by the bytes of their names.
  for (const auto& [name, member] : value.items()) {
    // Unset members are left out rather than stored as 0: {"a": true, "b": 0, "c": "x"} becomes
    // {"a": 1, "c": 1}.
    if (counts_as_set(member)) out[name] = 1;
  }
  return out;
}

FeedSeen feed_seen_from_payload(const nlohmann::json& payload) {
  FeedSeen seen;
  seen.news = member_map(payload, "news");
  seen.changelog = member_map(payload, "changelog");
  return seen;
}

Result<std::string> feed_seen_text(const FeedSeen& seen) { return dump_json(seen.to_json(), 2); }

Status save_feed_seen(const nlohmann::json& payload, const platform::EnvLookup& env) {
  const FeedSeen seen = feed_seen_from_payload(payload);
  auto path = feed_seen_path(env);
  if (!path) return make_error(std::string(FEED_SEEN_NO_PATH_ERROR));
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  // Folders that already exist are no error here, so repeated saves pass.
  if (ec) return make_error(os_error_text(ec));
  auto text = feed_seen_text(seen);
  if (!text) return std::move(text).take_error();
  return write_file_atomic(*path, *text);
}

FeedSeen parse_feed_seen(std::string_view text) {
  auto root = parse_json_value(text);
  // Valid JSON whose root is not an object also ends as two empty maps, through member_map.
  if (!root) return FeedSeen{};
  return feed_seen_from_payload(*root);
}

FeedSeen load_feed_seen(const platform::EnvLookup& env) {
  auto path = feed_seen_path(env);
  if (!path) return FeedSeen{};
  auto text = read_text_file(*path, kSmallFileMaxBytes);
  if (!text) return FeedSeen{};
  return parse_feed_seen(*text);
}

}  // namespace launcher
