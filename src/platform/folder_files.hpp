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
// followed when it is a link). Keeps a few folder handles open, the most recently used ones, and one
// read buffer; one object per thread (it is not safe to share).
//
// A folder may be moved away while the object lives (and another made in its place): a kept handle
// is checked against its folder's path (device and inode) when the lookups move to that folder's
// files from another folder's, and at the first lookup in it after recheck(); a handle that no
// longer names the folder at that path is opened again. Between those points the lookups in one
// folder trust its handle.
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

  // The next lookup in each kept folder checks its handle against the folder's path first: for a
  // caller that moves on to files it must see as they are now (the quick check at each file's turn,
  // a helper at each batch of files).
  void recheck() { ++generation_; }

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
    uint64_t device = 0;  // of the folder the handle names
    uint64_t inode = 0;
    uint64_t checked = 0;  // the generation at which the handle was last checked against the path
  };
  // Opens `f.path` into `f` (its handle, or its open error).
  void open_folder(Folder& f);
  // Keeps `f`'s handle when it still names the folder at its path, else opens it again.
  void confirm(Folder& f);

  std::vector<Folder> folders_;
  uint64_t generation_ = 0;
  std::string name_;  // reused for the name of every file
  std::unique_ptr<unsigned char[]> buffer_;
};

}  // namespace launcher::platform
