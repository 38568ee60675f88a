#pragma once
// The permission bits one file task makes its temporary files with: those the file is to have at
// its target (platform::temporary_bits_for), so that a file system that keeps the bits a file is
// made with but refuses a later mode change still gives an installed file its bits. Looked up once,
// by the first job of the task that makes a file (blocking there), and the same from then on.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/file_install.hpp"

namespace launcher {

class TemporaryBits {
 public:
  // `new_file_mode`: the bits for a target that is not there yet.
  TemporaryBits(std::filesystem::path target, uint32_t new_file_mode)
      : target_(std::move(target)), new_file_mode_(new_file_mode) {}

  // Blocking at the first call. Safe from any thread.
  uint32_t get() const {
    std::call_once(once_, [this] { bits_ = platform::temporary_bits_for(target_, new_file_mode_); });
    return bits_;
  }

 private:
  const std::filesystem::path target_;
  const uint32_t new_file_mode_;
  mutable std::once_flag once_;
  mutable uint32_t bits_ = 0;
};

}  // namespace launcher
