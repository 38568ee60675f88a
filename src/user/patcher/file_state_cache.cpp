#include "user/patcher/file_state_cache.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <system_error>

#include "platform/unsynced_replace.hpp"
#include "shared/atomic_write.hpp"
#include "shared/digest_text.hpp"
#include "shared/os_error.hpp"
#include "shared/text_file.hpp"
#include "shared/utf8.hpp"

namespace launcher {
namespace {

// A JSON string as the JSON writer gives it: quotes, backslashes and control characters escaped,
// everything else (non-ASCII included) as it is; bytes that are not UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view text) {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = to_valid_utf8(text);
    text = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the run of bytes that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

void append_number(std::string& out, uint64_t value) {
  char digits[24];
  auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out.append(digits, end);
}

}  // namespace

int64_t system_unix_seconds() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

Result<FileStateCache> parse_file_state_cache(std::string_view text) { return record::read_json<FileStateCache>(text); }

namespace {

// The file's text, handed on in pieces of about `piece_size` bytes.
void write_file_state_cache_text(const FileStateCache& cache, size_t piece_size, const PieceSink& sink) {
  if (cache.entries.empty()) {
    sink("{\n  \"entries\": {}\n}");
    return;
  }
  std::string out;
  out.reserve(piece_size + 512);
  out += "{\n  \"entries\": {";
  bool first = true;
  for (const auto& [path, state] : cache.entries) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    append_json_string(out, path);
    out += ": {\n      \"size\": ";
    append_number(out, state.size);
    out += ",\n      \"modified_unix_sec\": ";
    append_number(out, state.modified_unix_sec);
    out += ",\n      \"sha256\": ";
    char digest[kDigestHexLength];
    append_json_string(out, state.sha256.view(digest));
    out += ",\n      \"last_seen_unix_sec\": ";
    append_number(out, state.last_seen_unix_sec);
    out += "\n    }";
    if (out.size() >= piece_size) {
      if (!sink(out)) return;
      out.clear();
    }
  }
  out += "\n  }\n}";
  sink(out);
}

}  // namespace

std::string file_state_cache_text(const FileStateCache& cache) {
  std::string text;
  write_file_state_cache_text(cache, 1 << 20, [&text](std::string_view piece) {
    text.append(piece);
    return true;
  });
  return text;
}

Result<FileStateCache> read_file_state_cache_file(const std::filesystem::path& path) {
  // Read in pieces: the text (larger than the cache it holds) is never in memory whole. The JSON
  // reader refuses bytes that are not UTF-8 itself.
  // Room for the entries is made at once from the file's length (a written entry takes about 200
  // bytes), so that the map is not rehashed as it grows.
  std::error_code ec;
  const uintmax_t length = std::filesystem::file_size(path, ec);
  const size_t room = ec ? 0 : static_cast<size_t>(std::min<uintmax_t>(length / 160, 1U << 24));
  return record::read_json_file<FileStateCache>(path, kFileStateCacheMaxBytes, [room] {
    FileStateCache initial;
    if (room > 0) initial.entries.reserve(room);
    return initial;
  });
}

FileStateCache load_file_state_cache(const std::filesystem::path& path) {
  auto cache = read_file_state_cache_file(path);
  if (!cache) return {};
  return std::move(cache).value();
}

Status save_file_state_cache(const std::filesystem::path& path, const FileStateCache& cache) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return make_error(os_error_text(ec));
  // Written in pieces: the text (larger than the cache it holds) is never in memory whole. The file
  // is only a cache: a save lost to a power cut costs the next check its hashing, while waiting for
  // the disk would cost every check (for a release of many files, more than all of a quick check's
  // other work). So it is replaced without a flush.
  return platform::replace_file_unsynced(
      path, [&cache](const PieceSink& sink) { write_file_state_cache_text(cache, 64 * 1024, sink); });
}

size_t prune_file_state_cache(FileStateCache& cache, int64_t now_unix_sec) {
  if (now_unix_sec < 0) return 0;
  const uint64_t now = static_cast<uint64_t>(now_unix_sec);
  const uint64_t cutoff = now > kFileStateCacheMaxAgeSec ? now - kFileStateCacheMaxAgeSec : 0;
  return erase_if(cache.entries, [cutoff](const auto& item) { return item.second.last_seen_unix_sec < cutoff; });
}

bool file_state_cache_hit(const FileStateCache& cache, const FileEntry& entry, uint64_t modified_unix_sec) {
  auto it = cache.entries.find(entry.path);
  if (it == cache.entries.end()) return false;
  const CachedFileState& state = it->second;
  return state.size == entry.size && state.modified_unix_sec == modified_unix_sec &&
         digest_equals(state.sha256, expected_digest(entry).hex);
}

bool record_file_state(FileStateCache& cache, const FileEntry& entry, uint64_t modified_unix_sec, DigestText digest,
                       int64_t now_unix_sec) {
  CachedFileState state{entry.size, modified_unix_sec, std::move(digest),
                        now_unix_sec < 0 ? 0 : static_cast<uint64_t>(now_unix_sec)};
  // try_emplace leaves `state` as it is when the path has an entry already.
  auto [it, inserted] = cache.entries.try_emplace(entry.path, std::move(state));
  if (inserted) return true;
  if (it->second == state) return false;
  it->second = std::move(state);
  return true;
}

bool remove_file_state(FileStateCache& cache, std::string_view path) {
  return cache.entries.erase(path) > 0;
}

}  // namespace launcher
