#pragma once
// Bringing one file of a release into the game folder. The content is fetched into a temporary file
// beside the target (assembled from content-addressed chunks, the ".zst" form with a fall-back to the
// plain form, the plain form, or a copy from a local update folder), unpacked when compressed,
// checked against the entry's digest and moved over the target with one replacing rename in the
// run's next install round, which flushes it first (the running launcher through the
// executable-replacement facility instead). A failed attempt is repeated with
// back-off, up to 8 attempts; temporary files stay between attempts so a download resumes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "platform/file_install.hpp"
#include "shared/manifest.hpp"
#include "shared/result.hpp"
#include "user/http/http_client.hpp"
#include "user/patcher/download_progress.hpp"
#include "user/patcher/install_rounds.hpp"
#include "user/patcher/memory_allowance.hpp"
#include "user/patcher/retry_backoff.hpp"
#include "user/patcher/run_folders.hpp"
#include "user/patcher/update_context.hpp"

namespace launcher {

// Attempts of one task (fetch failures and digest mismatches together).
inline constexpr unsigned kFileTaskMaxAttempts = 8;
// Longest wait between two attempts of one task.
inline constexpr std::chrono::milliseconds kFileTaskBackoffCap{30'000};
// The buffer of a copy from a local update folder.
inline constexpr size_t kLocalCopyBufferSize = 524'288;

// What the download queue receives from one task.
struct FileTaskResult {
  struct Done {
    std::string path;  // the entry's path as the manifest writes it
  };
  // Every attempt failed; the queue may try the entry again in a later cycle.
  struct Failed {
    FileEntry entry;
    std::string error;  // the last attempt's
  };
  // Ends the whole download run: the path was refused, the player cancelled, the digest could not be
  // computed, or the file could not be installed.
  struct Fatal {
    std::string error;
  };

  std::variant<Done, Failed, Fatal> value;
};

// The file steps of a task that come before its install round: the platform's in the program (when
// empty); tests make them fail.
struct InstallSteps {
  std::function<Result<std::optional<platform::InstallTarget>>(const std::filesystem::path& target)> look_at_target{};
  std::function<Result<platform::ModeTaken>(const std::filesystem::path& source, const std::filesystem::path& target,
                                            uint32_t new_file_mode)>
      take_install_mode{};
};

// What every task of one download run shares; read only once the run has started.
struct FileTaskRun {
  UpdateContextPtr job;                // window sender, source, cancel flag, pools, back-off
  // The job's update client as the run started. The tasks use this one, never the context's, which
  // gets a new client for a later job while a task that this run left behind may still run.
  std::shared_ptr<http::HttpClient> client;
  std::filesystem::path game_folder;   // the configuration's game_path as stored
  std::string language;                // interface language, for translated status texts
  std::string source_label;            // the update source's label, shown as {server}
  uint32_t total_files = 0;            // files of the run
  DownloadProgressPtr progress;        // the run's byte count
  std::shared_ptr<std::atomic<uint32_t>> finished_files;      // raised by each installed file
  std::shared_ptr<const std::vector<std::string>> data_bases;  // chunk data bases
  std::shared_ptr<InstallRounds> install_rounds;               // where verified files are put in place
  std::shared_ptr<RunFolders> folders = std::make_shared<RunFolders>();  // the targets' folders made so far
  // The run's lanes on the blocking pool: its transfers (with what a small body needs right after
  // its transfer), and the unpacking and hashing of what the transfers left on disk. Each bounds how
  // much of its work runs at once; without them (tests) the work goes to the pool as it comes.
  std::shared_ptr<BlockingLane> transfers{};
  std::shared_ptr<BlockingLane> unpacking{};
  // The memory the run's chunks may take while they wait for their unpacking (no bound without it).
  std::shared_ptr<MemoryAllowance> chunk_memory{};
  InstallSteps install_steps{};
  // Set once a file of the run was installed with the bits its file system gives (it keeps no Unix
  // modes): the run says so once.
  std::shared_ptr<std::atomic<bool>> mode_not_kept_warned = std::make_shared<std::atomic<bool>>(false);
};

// One task's own inputs. Of the run's manifest only `base_url` is read, so only that is copied.
struct FileTask {
  FileEntry entry;
  std::string manifest_base_url;
  std::shared_ptr<const FileTaskRun> run;
  // Called when the file's transfer is over (its unpacking, verification and install are left): the
  // queue may start the next download meanwhile. Runs on the task's executor.
  std::function<void()> download_finished{};
  // Awaited before a file that left its download place downloads once more (its verification
  // failed, or its compressed copy was bad): it ends once the file has a place again (it throws
  // operation_aborted when the task is aborted meanwhile). Runs on the task's executor.
  std::function<asio::awaitable<void>()> download_again{};
};

// The wait after failed attempt `attempt` of a task: the engine's back-off with a 30 s cap
// (about 1, 2, 4, 8, 16, 30 and 30 s, each ±25 %), scaled as `timing` says.
std::chrono::milliseconds file_retry_delay(const BackoffTiming& timing, unsigned attempt);

// Whether a file put where none was before is made executable: the configured game client, or
// content that starts like a program (an ELF header or "#!").
bool new_file_is_executable(const std::filesystem::path& target, const std::filesystem::path& game_client,
                            std::string_view first_bytes);

// Removes each file in order on the pool; every failure (a missing file included) is ignored.
asio::awaitable<void> remove_files_quietly(asio::thread_pool& pool, std::vector<std::filesystem::path> paths);

// Brings the task's file into the game folder. Sends UiEvent::FileStarted, Status (compressed entries,
// every attempt), Log, FileDone and FilesCount, and progress through the transfers.
//
// A cancel (the job's cancel flag) ends the task with Fatal "Операция отменена" and removes its
// temporary files. Cancelling the coroutine itself (its cancellation slot) stops it at its current
// wait with operation_aborted, and it removes nothing any more (its run may have ended already).
asio::awaitable<FileTaskResult> update_one_file(FileTask task);

}  // namespace launcher
