#pragma once
// Putting verified files in place together, so that they share their flushes (group commit). A file
// whose content is written and verified joins the next round. A round forces the bytes of all its
// files to disk, then renames each onto its target, then forces each folder that gained an entry (and
// the parent of each folder made for the run's files) to disk; only then does every file of the round
// learn its outcome. So a file's bytes are on disk before its final name points to it, and its
// folder's entry is on disk before it counts as installed, exactly as with one install at a time.
//
// The flushes are either one call for the whole file system before the renames and one after them
// (where the system reports write errors through it), or a flush per file and per folder. A round
// whose file-system flush fails is redone file by file, so each failure reaches its own file and
// another program's write error only costs time.
//
// A round starts as soon as the previous one has ended: a file that arrives alone waits for one
// round only.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "platform/file_io.hpp"
#include "platform/file_metadata.hpp"
#include "shared/result.hpp"

namespace launcher {

// Files of one round flushed at once (more wait for a free flusher within the round): flushes that
// overlap share the file system's journal commits; more than four at once contended here.
inline constexpr size_t kInstallRoundFlushers = 4;

// With the automatic choice, a round flushes the whole file system only while the system holds at
// most this much unwritten data besides the round's own files (another program's large write would
// make every round wait for it).
inline constexpr uint64_t kFileSystemFlushForeignBytes = 64ull << 20;

// How a round forces its files and folders to disk.
enum class InstallFlush {
  // The whole file system where that reports errors and holds little else unwritten, for a round of
  // more files than kInstallRoundFlushers
  Automatic,
  OneByOne,    // a flush per file and per folder
  FileSystem,  // the whole file system where that reports errors, whatever else it holds
};

struct InstallRoundSettings {
  InstallFlush flush = InstallFlush::Automatic;
  // A folder on the file system the files go to (the game folder, or the nearest folder above it
  // while it does not exist); without it, one by one. Its flush handle is opened with the rounds,
  // before the run writes anything.
  std::filesystem::path file_system_folder{};
};

// The steps of a round: the platform's in the program (when empty); tests record or break them.
// A file step that throws fails its file with the exception's text.
struct InstallRoundSteps {
  std::function<void(const std::filesystem::path& file)> start_flush{};
  std::function<Status(const std::filesystem::path& file)> flush_file{};
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> rename{};
  std::function<Status(const std::filesystem::path& folder)> flush_folder{};
  // The whole file system's flush (see InstallRoundSettings); a test that sets it also decides
  // that the file system can be flushed at once, and that every file and folder is on it.
  std::function<Status()> flush_file_system{};
  // Called between the stages of every round with the targets of its files (tests stop a run
  // there). A throw here is a fault of the round itself.
  std::function<void(const std::vector<std::filesystem::path>& targets)> after_flushes{};
  std::function<void(const std::vector<std::filesystem::path>& targets)> after_renames{};
};

// Where a file's install stopped.
enum class InstallStage {
  Flush,   // its bytes could not be forced to disk; its name was not touched
  Rename,  // the rename failed, or another file stood at the name (the status says)
  Folder,  // the file is in place, but its folder's entry could not be forced to disk
};

struct InstallOutcome {
  Status status;  // the step's error text on failure
  InstallStage stage = InstallStage::Rename;
};

// One file for a round.
struct InstallRequest {
  std::filesystem::path source;  // written, closed, with its final bits; in the target's file system
  std::filesystem::path target;
  // The file whose bytes were verified: when given, the round renames `source` only while that
  // name still holds exactly that file.
  std::optional<platform::FileIdentity> written{};
  // Removed once the file is in place (failures ignored; kept when it could not be put there).
  std::vector<std::filesystem::path> leftovers{};
  // `source` opened before it took bits that leave its owner no right to read it
  // (platform::ModeTaken::opened): its bytes are flushed through this descriptor, not by name.
  std::shared_ptr<platform::File> opened{};
};

class InstallRounds {
 public:
  explicit InstallRounds(asio::thread_pool& pool, InstallRoundSteps steps = {}, InstallRoundSettings settings = {});
  ~InstallRounds();
  InstallRounds(const InstallRounds&) = delete;
  InstallRounds& operator=(const InstallRounds&) = delete;

  // Joins the next round with the request and returns once that round has flushed the file,
  // renamed it and flushed its folder, or has failed it. Safe from any thread.
  //
  // Cancelling the awaiting coroutine ends the wait at once with operation_aborted: a file that no
  // round has taken yet leaves the queue and stays under its temporary name; a round that has
  // taken it still puts it in place (settled() waits for that). A coroutine already cancelled when
  // it awaits this does not join at all.
  asio::awaitable<InstallOutcome> install(InstallRequest request);

  // Folders made (or about to be made) for files of the run, or found by it where an earlier run
  // may have made them, in any order: before a file in or below one of them counts as installed, a
  // round forces each such folder's entry in its parent to disk. A folder told again while a round
  // flushes its parent is flushed again by the next round (it may have been made in between). Safe
  // from any thread.
  void folders_made(const std::vector<std::filesystem::path>& folders);

  // Returns once no round runs (at once when that is so already): no round touches a temporary
  // name any more. Cancelling the awaiting coroutine stops the wait.
  asio::awaitable<void> settled();

  // True when no round runs.
  bool idle() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace launcher
