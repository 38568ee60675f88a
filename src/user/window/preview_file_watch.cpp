/*
 * Polls one file by comparing its identity with the last one that could be read.
 */
#include "user/window/preview_file_watch.hpp"

namespace launcher {
namespace {

std::optional<platform::FileIdentity> stamp_of(const std::filesystem::path& path) {
  auto meta = platform::read_file_metadata(path);
  if (!meta) return std::nullopt;
  return platform::file_identity(*meta);
}

}  // namespace

PreviewFileWatch::PreviewFileWatch(std::filesystem::path path)
    : path_(std::move(path)), previous_(stamp_of(path_)) {}

bool PreviewFileWatch::changed() {
  auto now = stamp_of(path_);
  // previous_ stays, so a file that vanishes and comes back with the same identity is not
  // reported.
  if (!now) return false;
  const bool differs = !previous_ || *previous_ != *now;
  previous_ = now;
  return differs;
}

}  // namespace launcher
