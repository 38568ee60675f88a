#pragma once
// What the full check's decisions do to the file-state cache, applied on the blocking pool beside
// the check. The check decides by hashing alone, so it never waits for the cache: its changes are
// kept, in decision order, while the cache file is still being read, and once the read has ended a
// job applies them and every later one, so that a release of many files costs the check's own
// thread no lookup in a map of many thousands of entries per file.
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "shared/digest_text.hpp"
#include "shared/manifest.hpp"
#include "user/patcher/file_state_cache.hpp"
#include "user/patcher/file_state_cache_preload.hpp"

namespace launcher {

// The cache of a full check once every change is applied, and whether it differs from the file.
struct ChangedFileStateCache {
  FileStateCache cache;
  bool changed = false;
};

// The cache a check starts from: as read, or an empty one for a missing or broken file (which counts
// as changed, so that the first successful check replaces the file), pruned at `now_unix_sec`.
ChangedFileStateCache adopt_file_state_cache(Result<FileStateCache> read, int64_t now_unix_sec);

class FullCheckCacheChanges {
 public:
  // `read` is the cache file being read; `files` (the manifest's) must outlive this object; `clock`
  // prunes the cache once it is read and stamps each record as it is written into it.
  FullCheckCacheChanges(const std::vector<FileEntry>& files, FileStateCachePreloadPtr read,
                        std::function<int64_t()> clock, asio::thread_pool& pool);
  // Stops the job (changes not yet applied are dropped) and waits for it.
  ~FullCheckCacheChanges();
  FullCheckCacheChanges(const FullCheckCacheChanges&) = delete;
  FullCheckCacheChanges& operator=(const FullCheckCacheChanges&) = delete;

  // The next decision's change, held until hand_over(): the file at `index` matched and is unchanged,
  // so it is recorded with the seconds of its last write and the digest computed for it.
  void add_record(size_t index, int64_t modified_unix_sec, const DigestText& digest);
  // The file at `index` is to be downloaded: its entry is forgotten.
  void add_forget(size_t index);

  // Gives the changes held to the job, which starts once the cache read has ended (until then they
  // are kept here). Never waits for the read.
  void hand_over();

  // The cache as adopt_file_state_cache gives it, with every change applied in its order; waits for
  // the read and the job. An exception of the read is thrown here.
  ChangedFileStateCache finish();

  // Changes in decision order. A recorded digest is nearly always the manifest's own (held as its
  // 32 bytes there): only another one is carried, so that a change takes a few bytes while the
  // changes of a whole release may wait for the cache read.
  struct Change {
    enum class Kind : uint8_t { Forget, RecordExpected, RecordOther };
    size_t index = 0;
    int64_t modified_unix_sec = 0;
    Kind kind = Kind::Forget;
  };
  struct Changes {
    std::vector<Change> list;
    std::vector<DigestText> other_digests;  // of the RecordOther changes, in their order
  };

  struct State;

 private:
  void start_job();

  const std::vector<FileEntry>& files_;
  FileStateCachePreloadPtr read_;
  std::function<int64_t()> clock_;
  asio::thread_pool& pool_;
  Changes held_;
  std::shared_ptr<State> state_;  // the job's, once it runs
};

}  // namespace launcher
