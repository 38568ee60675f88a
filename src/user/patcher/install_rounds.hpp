#pragma once
// Putting verified files in place together, so that they share their flushes (group commit). A file
// whose content is written and verified joins the next round. A round starts the writing of all its
// files at once, then flushes the bytes of each to disk (several at once, on the blocking pool), then
// renames each onto its target, then flushes each distinct folder once; only then does every file of
// the round learn its outcome. So a file's bytes are on disk before its final name points to it, and
// its folder's entry is on disk before it counts as installed, exactly as with one install at a time.
// A round starts as soon as the previous one has ended: a file that arrives alone waits for one
// round only.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "shared/result.hpp"

namespace launcher {

// Files of one round flushed at once (more wait for a free flusher within the round): flushes that
// overlap share the file system's journal commits; more than four at once contended here.
inline constexpr size_t kInstallRoundFlushers = 4;

// The file steps of a round: the platform's in the program (when empty); tests record or break them.
// A step that throws fails its file with the exception's text.
struct InstallRoundSteps {
  std::function<void(const std::filesystem::path& file)> start_flush{};
  std::function<Status(const std::filesystem::path& file)> flush_file{};
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> rename{};
  std::function<void(const std::filesystem::path& folder)> flush_folder{};
  // Called between the stages of every round with the targets of its files (tests stop a run there).
  std::function<void(const std::vector<std::filesystem::path>& targets)> after_flushes{};
  std::function<void(const std::vector<std::filesystem::path>& targets)> after_renames{};
};

// Where a file's install stopped.
enum class InstallStage {
  Flush,   // its bytes could not be forced to disk; its name was not touched
  Rename,  // the rename failed (or the file is in place: the status says)
};

struct InstallOutcome {
  Status status;  // the step's error text on failure
  InstallStage stage = InstallStage::Rename;
};

class InstallRounds {
 public:
  explicit InstallRounds(asio::thread_pool& pool, InstallRoundSteps steps = {});
  ~InstallRounds();
  InstallRounds(const InstallRounds&) = delete;
  InstallRounds& operator=(const InstallRounds&) = delete;

  // Joins the next round with `source` (written, closed, with its final bits) for `target` in the
  // same file system, and returns once that round has flushed it, renamed it and flushed the folder,
  // or has failed it. `leftovers` are removed once the file is in place (failures ignored; kept when
  // it could not be put there). Cancelling the awaiting coroutine stops the wait (the round still
  // puts the file in place) and throws operation_aborted. Safe from any thread.
  // A coroutine already cancelled when it awaits this (the cancel came during a step that could not
  // be stopped) does not join: asio throws operation_aborted at the co_await, the file stays put.
  asio::awaitable<InstallOutcome> install(std::filesystem::path source, std::filesystem::path target,
                                          std::vector<std::filesystem::path> leftovers = {});

  // Returns once no round runs and no file waits for one (at once when that is so already), so the
  // files of abandoned waiters are in place by then and no round touches a temporary name any more.
  // Cancelling the awaiting coroutine stops the wait.
  asio::awaitable<void> settled();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace launcher
