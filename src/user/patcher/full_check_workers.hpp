#pragma once
// The hashing workers of the full check. Each worker is one long job on the blocking pool: it takes
// the next file of the release from a shared index, reads its metadata, hashes it when it has the
// released size, and hands what it found back to the check in batches, so that a release of many
// small files costs no thread hand-off per file. The workers decide nothing and send no event: the
// check replays their records in order and makes every decision, every cache change and every event
// itself.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_metadata.hpp"
#include "shared/manifest.hpp"
#include "user/patcher/hash_file_job.hpp"

namespace launcher {

// What a worker found for one file, in the order it found it.
struct FullCheckRecord {
  enum class Kind : uint8_t {
    // The file has the released size and its hashing begins (sent only for a large file, so that its
    // status is not held back while it is read).
    Started,
    // Hashed: `digest` is the digest, `before` the metadata read before the hashing.
    Hashed,
    // Forced, without readable metadata, or of another size: to be downloaded without hashing.
    Download,
    // The entry's path was refused (`text`); nothing of the file was looked at.
    PathFailed,
    // The hashing failed (`text`).
    HashFailed,
    // The answer to verify(): `unchanged` tells whether the file still had the metadata it was asked
    // for.
    Verified,
  };
  Kind kind = Kind::Started;
  // A Hashed or HashFailed record that also stands for the file's Started record (a small file,
  // hashed as soon as it was looked at).
  bool begins = false;
  size_t index = 0;
  platform::FileMetadata before;  // Hashed
  DigestHex digest{};             // Hashed
  std::string text;               // PathFailed, HashFailed
  bool unchanged = false;         // Verified
};

// The workers of one full check; `executor` is the check's own. The files are read (under a lock) only until stop() has returned,
// so the manifest need only outlive this object; workers still hashing then end their file early
// and hand nothing back. Destroying the object stops the workers.
class FullCheckWorkers {
 public:
  FullCheckWorkers(const std::vector<FileEntry>& files, std::filesystem::path game_folder,
                   std::shared_ptr<const std::atomic<bool>> cancel_requested, unsigned workers,
                   asio::any_io_executor executor);
  ~FullCheckWorkers();
  FullCheckWorkers(const FullCheckWorkers&) = delete;
  FullCheckWorkers& operator=(const FullCheckWorkers&) = delete;

  // Posts the workers to `pool`. A worker takes no further file once the cancel flag is set, once a
  // path was refused or a hashing failed, or once stop() was called.
  void start(asio::thread_pool& pool);

  // The records handed back since the last call, oldest first; waits until there are some. Empty
  // once every worker has ended and every record was taken.
  asio::awaitable<std::vector<FullCheckRecord>> next_batch();

  // A hashed file whose metadata is to be read once more, off the check's own thread, and compared
  // with `before`.
  struct VerifyRequest {
    size_t index = 0;
    std::string full_path;
    platform::FileMetadata before;
  };

  // Hands the requests over (leaving `requests` empty); each answer comes back as a Verified
  // record, the answers in no particular order (several readers take the requests). Only until
  // close_verification().
  void verify(std::vector<VerifyRequest>& requests);

  // True once the batch last taken held the last record of any file (every file has been looked at):
  // from then on only Verified records come.
  bool files_finished() const;

  // No verify() call will come any more: the readers of metadata end once they have answered the
  // calls made.
  void close_verification();

  // Ends the workers' reading: no file is taken any more and a hashing under way ends before its
  // next block.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace launcher
