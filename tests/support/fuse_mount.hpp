#pragma once
// A FUSE file system on a fresh folder for the life of the object, for tests on the kinds of file
// system players keep games on. Mounting needs the FUSE device, the right to mount and the
// program; without them `mounted()` is false and `why_not()` says why (the test skips).
#include <filesystem>
#include <string>

#include "support/process_runner.hpp"

namespace launcher::testing {

enum class FuseKind {
  FatImage,     // a FAT image through fusefat: no Unix modes, a mode change answers ENOSYS
  NoModeChange, // a folder through bindfs --chmod-deny: a mode change answers EPERM
};

class FuseMount {
 public:
  explicit FuseMount(FuseKind kind);
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  // The mounted folder.
  const std::filesystem::path& path() const { return mount_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return mount_ / rel; }

 private:
  TempDir dir_;
  std::filesystem::path mount_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace launcher::testing
