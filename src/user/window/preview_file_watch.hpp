#pragma once
// Notices when the preview page file on disk was saved again: its modification time (to the
// nanosecond), its size or the file itself (an editor that writes a new file and renames it over
// the old one) differ from what the last look saw.
#include <filesystem>
#include <optional>

#include "platform/file_metadata.hpp"

namespace launcher {

class PreviewFileWatch {
 public:
  // Takes the first look; a file that cannot be read now counts as changed once it can.
  explicit PreviewFileWatch(std::filesystem::path path);

  // Looks again: true when the file can be read and differs from the last readable look (or there
  // was none). A file that cannot be read (deleted, being replaced) changes nothing.
  bool changed();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<platform::FileIdentity> previous_;
};

}  // namespace launcher
