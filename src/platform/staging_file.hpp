#pragma once
// The self-update's staging file: the download target of a new launcher, held open and locked
// from its creation until the new launcher has been installed from it. Everything after the
// creation goes through the one descriptor, so the bytes that are checked are the bytes that are
// installed, whatever happens to the name meanwhile.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "shared/result.hpp"

namespace launcher::platform {

class StagingFile {
 public:
  // Removes whatever is at `path` (a link is removed, never followed; a failure is ignored), then
  // creates a new file there (exclusively, never through a link; owner-only, executable) and locks
  // it. Fails when the old file is locked or the new one cannot be locked (another launcher is
  // applying an update into the same folder), and with the system's text when it cannot be created.
  static Result<StagingFile> create(const std::filesystem::path& path);

  StagingFile() = default;
  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&& other) noexcept;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile();  // closes the file and so releases the lock; the file stays

  const std::filesystem::path& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }
  // The open descriptor (for the installation from this very file).
  int descriptor() const { return fd_; }

  // Appends all of `bytes`; the system's text on failure.
  Status write_all(std::string_view bytes);
  // Flushes the written bytes to disk.
  Status flush();
  // Up to `size` bytes from `offset` (0 at the end); the system's text on failure.
  Result<size_t> read_at(uint64_t offset, char* buffer, size_t size) const;

 private:
  StagingFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// The text of the refusal when another launcher holds the staging file.
inline constexpr std::string_view kStagingInUseText = "обновление лаунчера уже выполняется другим запущенным лаунчером";

// True when a running launcher holds the staging file at `path` (its apply is under way).
bool staging_file_in_use(const std::filesystem::path& path);

}  // namespace launcher::platform
