#pragma once
// Many files looked at through open handles of their folders: a folder's path is resolved once, and
// every file in it is a lookup of one name. The check of a game folder stats and reads every file of
// a release this way, so that a release of many small files costs the system no path walk per file.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_metadata.hpp"
#include "shared/result.hpp"

namespace launcher::platform {

// Takes each block read from a file, in order.
using BlockSink = std::function<void(const unsigned char* data, size_t size)>;

// Gives the same answers as read_file_metadata and an open of the whole path (the last component
// followed when it is a link), for files whose folders stay where they are while the object lives.
// Keeps a few folder handles open, the most recently used ones, and one read buffer; one object per
// thread (it is not safe to share).
class FolderFiles {
 public:
  // Bytes asked for per read call.
  static constexpr size_t kReadBlockSize = size_t{1} << 20;

  FolderFiles() = default;
  FolderFiles(const FolderFiles&) = delete;
  FolderFiles& operator=(const FolderFiles&) = delete;
  ~FolderFiles();

  // One stat of the file; the system's error text when it fails.
  Result<FileMetadata> metadata(std::string_view path);

  // Opens the file for reading and hands its bytes, front to back in blocks, to `sink`: the length
  // that `before`, the file's metadata read just before, gives (saving the read that would only find
  // the end), or less when a read finds the end sooner. The caller compares the metadata after the
  // reading with `before`, which a file that grew, shrank or was written since fails. `before` also
  // saves a stat of the open file: once the file is open, a folder is refused with "Is a directory
  // (os error 21)" and any other file that is not a regular one with "Invalid argument (os error
  // 22)", so that a folder is never read as empty. Otherwise the system's error text of opening or
  // reading; with `stop`, a set flag ends the reading before the next block with "Operation canceled
  // (os error 125)".
  Status read_blocks(std::string_view path, const FileMetadata& before, const BlockSink& sink,
                     const std::atomic<bool>* stop = nullptr);

 private:
  // The handle of the folder of `path` and the name in it; false when the path is to be used
  // whole (a bare name, a name in the root folder, a last component "." or ".."). A folder that
  // cannot be opened gives a handle of -1 and its errno, so that the files in it fail as an
  // operation on their whole paths would.
  bool locate(std::string_view path, int& folder, int& folder_error, std::string& name);

  // Most recently used first.
  struct Folder {
    std::string path;
    int handle = -1;
    int open_error = 0;
  };
  std::vector<Folder> folders_;
  std::string name_;  // reused for the name of every file
  std::unique_ptr<unsigned char[]> buffer_;
};

}  // namespace launcher::platform
