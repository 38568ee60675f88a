#pragma once
// The Download step of an update run: one per-file task for every file that differs, several at a
// time. A file whose task fails after its own attempts goes back to the end of the queue, up to 6
// times; the run ends when every file is done or given up, when a task reports a fatal error, or when
// the player cancels.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "shared/manifest.hpp"
#include "shared/result.hpp"
#include "user/config/launcher_bundle.hpp"
#include "user/patcher/file_update_task.hpp"
#include "user/patcher/update_context.hpp"

namespace launcher {

// Cycles of one path that are put back in the queue after failing; the next failure gives it up.
inline constexpr uint32_t kMaxRequeuedCycles = 6;
// Longest wait of the queue between two looks at the cancel flag and at free worker places.
inline constexpr std::chrono::milliseconds kQueuePollInterval{200};
// Files whose download is over and that wait for their install round without holding a download
// place; beyond that many, a waiting file keeps its place.
inline constexpr size_t kMaxFilesWaitingForInstall = 256;

// Most tasks at once for a machine with `processors` logical processors (0: not reported).
unsigned parallel_download_cap(unsigned processors);

// Tasks at once: 1 when the setting is 0, else the smaller of the setting and the cap.
unsigned download_worker_count(uint64_t max_parallel_downloads, unsigned processors);

// Where content-addressed chunks are fetched from, in order and without repeats: the manifest's
// base_url without trailing '/' followed by '/', when anything remains; then every server's url,
// trimmed and without trailing '/', followed by "/game/data/", when anything remains.
std::vector<std::string> build_data_bases(std::string_view manifest_base_url,
                                          const std::vector<UpdateMirrorEntry>& servers);

// What the run expects to fetch: per entry its compressed_size when it is compressed and has one,
// else its size.
uint64_t download_total_bytes(const std::vector<FileEntry>& files);

// Runs one per-file task (update_one_file in the program; tests give their own).
using FileTaskRunner = std::function<asio::awaitable<FileTaskResult>(FileTask)>;

// What a run holds at one moment, beyond the shared progress record.
struct DownloadRunFootprint {
  size_t queued_entries = 0;  // entries waiting in the queue (the input list is not kept besides)
  size_t running_tasks = 0;
  size_t abort_signals = 0;   // cancellation signals kept for tasks
};

struct DownloadQueueOptions {
  FileTaskRunner run_task{};            // update_one_file when empty
  std::optional<unsigned> processors{};  // the machine's processor count when absent
  // Called after each task's end has been handled (tests watch that the run does not grow).
  std::function<void(const DownloadRunFootprint&)> on_task_end{};
  // The steps of the run's install rounds (the platform's when empty; tests stop or break them).
  InstallRoundSteps install_round_steps{};
  // Called once what the run's tasks share is made, before the first task starts (tests keep its
  // lanes busy).
  std::function<void(const FileTaskRun&)> on_start{};
};

// Downloads `files` (manifest order) into the game folder of the job's configuration. Sends
// UiEvent::Progress, FilesCount, Log and, at the end, Done; the tasks send the rest.
//
// At most the worker count of transfers run at once (the run's lane). A task whose transfer is over
// (its unpacking, verification and install round, install_rounds.hpp, are left) leaves its place to
// the next file, up to kMaxFilesWaitingForInstall such tasks; it still reports its own outcome when
// its round is over, and waits for a free place again (before the queue's next files) when it
// downloads once more. Small files start up to the worker count more than that ahead of their
// transfer, which waits in the lane.
//
// Two entries that name the same file never run at once: an entry whose target a running task
// works on waits in the queue (the manifest check refuses such duplicates; this is a second line).
//
// Errors: a task's fatal text; the text of a task that ended abnormally; "Операция отменена" after
// a cancel, whether the queue or a task noticed the flag first (no event: the update job reports the
// cancellation, so the page sees one UiEvent::Cancelled per cancel); "Не удалось скачать {given up}
// из {files} файлов" when files were given up. `manifest` is read at the start only.
asio::awaitable<Status> download_files(std::vector<FileEntry> files, UpdateContextPtr job, const Manifest& manifest,
                                       DownloadQueueOptions options = {});

}  // namespace launcher
