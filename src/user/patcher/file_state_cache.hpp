#pragma once
// The file-state cache ("file_state_cache.json"): for every manifest path, the size and whole-second
// last-write time a file had when its digest last matched the release, that digest, and when the
// entry was written. The quick check takes a file whose size, time and expected digest equal its
// entry as current without hashing it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/digest_text.hpp"
#include "shared/manifest.hpp"
#include "shared/record_reader.hpp"
#include "shared/result.hpp"
#include "user/patcher/file_state_entries.hpp"

namespace launcher {

// Entries not written for longer than this (60 days) are dropped.
inline constexpr uint64_t kFileStateCacheMaxAgeSec = 5'184'000;

// Keyed by the manifest path exactly as the manifest writes it (not normalised, not joined with the
// game folder). Owned by one check; needs no lock.
struct FileStateCache {
  FileStateEntries entries;  // CachedFileState per path
};

// The system clock in whole seconds since 1970, rounded down (negative before 1970).
int64_t system_unix_seconds();

// Reads a cache document strictly: an object with an optional "entries" member (members the record
// does not name are skipped), or an array holding the entries object as its only element; every
// entry an object of its four members or an array of its four values. The reader's error text.
Result<FileStateCache> parse_file_state_cache(std::string_view text);

// The file's text: two-space pretty JSON, the members of every entry in field order, the entries in
// no particular order, no line feed after the last brace.
std::string file_state_cache_text(const FileStateCache& cache);

// The most the cache's file is read up to: about five million entries (an entry takes about 200
// bytes), far more than a game has files.
inline constexpr uint64_t kFileStateCacheMaxBytes = uint64_t{1} << 30;

// The cache in the file at `path`, or why there is none (missing, unreadable, invalid).
Result<FileStateCache> read_file_state_cache_file(const std::filesystem::path& path);

// The cache in the file at `path`; a missing, unreadable or invalid file gives an empty cache.
FileStateCache load_file_state_cache(const std::filesystem::path& path);

// Creates the file's folder and its parents and replaces the whole file with the cache's text
// (temporary file and rename, so an interrupted save keeps the old file; not flushed to the disk: a
// save lost to a power cut costs one re-hash). The system's error text.
Status save_file_state_cache(const std::filesystem::path& path, const FileStateCache& cache);

// Drops every entry last written before `now_unix_sec` minus 60 days (the cut-off never below 0;
// an entry written exactly 60 days ago stays). A clock before 1970 drops nothing. Returns the
// number of entries dropped.
size_t prune_file_state_cache(FileStateCache& cache, int64_t now_unix_sec);

// True when the entry's path has a cache entry with the manifest's size, the given last-write
// seconds and the entry's expected digest (`digest_equals`). Changes nothing.
bool file_state_cache_hit(const FileStateCache& cache, const FileEntry& entry, uint64_t modified_unix_sec);

// Inserts or replaces the entry of `entry.path`: the manifest size, the given seconds and digest,
// and `now_unix_sec` as the time written (0 for a clock before 1970). False when the entry already
// held exactly these values.
bool record_file_state(FileStateCache& cache, const FileEntry& entry, uint64_t modified_unix_sec, DigestText digest,
                       int64_t now_unix_sec);

// Forgets the entry of a manifest path; false when there was none.
bool remove_file_state(FileStateCache& cache, std::string_view path);

}  // namespace launcher

namespace launcher::record {

template <>
struct Traits<CachedFileState> {
  using S = CachedFileState;
  static constexpr std::string_view name = "struct CachedFileState";
  static constexpr std::string_view length = "struct CachedFileState with 4 elements";
  static constexpr auto fields =
      std::make_tuple(required("size", &S::size), required("modified_unix_sec", &S::modified_unix_sec),
                      required("sha256", &S::sha256), required("last_seen_unix_sec", &S::last_seen_unix_sec));
};

template <>
struct Traits<FileStateCache> {
  static constexpr std::string_view name = "struct FileStateCache";
  static constexpr std::string_view length = "struct FileStateCache with 1 element";
  static constexpr auto fields = std::make_tuple(defaulted("entries", &FileStateCache::entries));
};

}  // namespace launcher::record
