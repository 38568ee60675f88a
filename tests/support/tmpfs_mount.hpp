#pragma once
// A small memory file system on a fresh folder for the life of the object, for tests of disks that
// refuse: one that fills up after a few files, or one mounted read-only. Mounting needs the right to
// mount; without it `mounted()` is false and `why_not()` says why (the test skips).
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/process_runner.hpp"

namespace launcher::testing {

class TmpfsMount {
 public:
  TmpfsMount(uint64_t size_bytes, bool read_only);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  // The mounted folder (writable by everyone, as /tmp is, unless read-only).
  const std::filesystem::path& path() const { return mount_; }

 private:
  TempDir dir_;
  std::filesystem::path mount_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace launcher::testing
