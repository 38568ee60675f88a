#pragma once
// The quick check decides its files one at a time, in manifest order, but what it needs to know of
// most files is only their metadata and whether their file-state cache entry is a hit. Helpers on the
// blocking pool find both ahead, in parallel: the metadata through folder handles while the cache is
// still being read, and the cache lookups once the check has it. The check takes each file's
// findings when its turn comes, or finds them itself when no helper has got that far. A stat and a
// lookup (in a map of as many entries as the release has files, nearly every one a cache miss of the
// processor) are the whole cost of a file with a cache hit, so the check runs at the speed of several
// threads instead of one.
#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/folder_files.hpp"
#include "shared/manifest.hpp"
#include "user/patcher/file_state_cache.hpp"

namespace launcher {

// What was found for one file before its turn.
struct PrefetchedFile {
  bool path_refused = false;   // game_file_path refused the entry's path (nothing else was looked at)
  bool readable = false;       // its metadata could be read (not looked at for a forced entry)
  bool released_size = false;  // readable, and its length is the entry's size
  int64_t modified_unix_sec = 0;
};

class QuickCheckPrefetch {
 public:
  // Starts `helpers` jobs on `pool` (none: the check reads every file itself). `files` and
  // `game_folder` must outlive this object; the destructor stops the helpers and waits for them.
  QuickCheckPrefetch(const std::vector<FileEntry>& files, std::string game_folder, unsigned helpers,
                     asio::thread_pool& pool);
  ~QuickCheckPrefetch();
  QuickCheckPrefetch(const QuickCheckPrefetch&) = delete;
  QuickCheckPrefetch& operator=(const QuickCheckPrefetch&) = delete;

  // The file at `index`, read by a helper or now through `own` (the check's own reader, which then
  // checks its kept folder handle against the folder's path first: a folder moved away during the
  // check is seen at the next file the check reads itself; a helper sees it from its next batch).
  PrefetchedFile take(size_t index, platform::FolderFiles& own);

  // Starts as many helper jobs again, to look up the cache entries of the files that may be hits
  // (readable, not forced, of the released size, with a time from 1970 on), reading first what
  // nobody has read yet. Once only. `cache` must not change, and must stay, until end_look_ups() has
  // returned or this object is gone.
  void look_up(const FileStateCache& cache);

  // Whether the cache entry of the file at `index` is a hit for the metadata take() gave for it
  // (file_state_cache_hit): as a helper found it, or looked up now in `cache`. A helper's answer is
  // from before any change the check made to the cache: `changed` tells whether the check has
  // changed the entry of this path since (or may have), which a helper's answer then does not show.
  bool cache_hit(size_t index, const FileStateCache& cache, bool changed);

  // Does the lookups no helper has begun and waits for those under way: no helper looks at the cache
  // any more. Before the check changes the cache.
  void end_look_ups();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace launcher
