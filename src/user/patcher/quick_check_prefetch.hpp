#pragma once
// The quick check decides its files one at a time, in manifest order, but what it needs to know of
// most files is only their metadata. Helpers on the blocking pool read it ahead, in parallel, through
// folder handles; the check takes each file's metadata when its turn comes, or reads it itself when
// no helper has got that far. A stat is the whole cost of a file with a cache hit, so the check runs
// at the speed of several threads' stats instead of one's.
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

namespace launcher {

// What was found for one file before its turn.
struct PrefetchedFile {
  bool path_refused = false;  // game_file_path refused the entry's path (nothing else was looked at)
  bool readable = false;      // its metadata could be read (not looked at for a forced entry)
  uint64_t length = 0;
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

  // The file at `index`, read by a helper or now through `own` (the check's own reader).
  PrefetchedFile take(size_t index, platform::FolderFiles& own);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace launcher
