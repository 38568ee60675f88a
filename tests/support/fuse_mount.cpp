/*
 * Builds a FUSE mount in a temporary folder by running external tools in order, and records the
 * first complaint instead of throwing when a tool fails. The mount counts only once the kernel
 * reports FUSE at the folder, and only then does the destructor unmount it.
 */
#include "support/fuse_mount.hpp"

#include <sys/statfs.h>

#include <exception>
#include <fstream>
#include <vector>

namespace launcher::testing {
namespace {

namespace fs = std::filesystem;

constexpr long kFuseSuperMagic = 0x65735546;

// Runs a step of the mount; its complaint when it fails.
std::string failed(const std::vector<std::string>& argv) {
  // An empty string means success; a program that cannot be started gives text just like one that
  // exits with an error.
  ProcessOutput out;
  try {
    out = run_process(argv, ProcessOptions{.timeout_sec = 60});
  } catch (const std::exception& e) {
    return argv.front() + ": " + e.what();
  }
  if (out.exit_code == 0) return {};
  return argv.front() + " failed (" + std::to_string(out.exit_code) + "): " + out.err + out.out;
}

}  // namespace

FuseMount::FuseMount(FuseKind kind) : mount_(dir_ / "mnt") {
  fs::create_directory(mount_);
  std::vector<std::vector<std::string>> steps;
  if (kind == FuseKind::FatImage) {
    const fs::path image = dir_ / "fat.img";
    { std::ofstream(image.string()).flush(); }
    // resize_file needs an existing file, hence the empty one made above. 48u << 20 is 50331648
    // bytes, or 48 MiB.
    fs::resize_file(image, 48u << 20);
    steps = {{"/usr/sbin/mkfs.fat", image.string()}, {"/usr/bin/fusefat", "-o", "rw+", image.string(), mount_.string()}};
  } else {
    fs::create_directory(dir_ / "source");
    steps = {{"/usr/bin/bindfs", "--chmod-deny", (dir_ / "source").string(), mount_.string()}};
  }
  for (const auto& step : steps) {
    why_not_ = failed(step);
    if (!why_not_.empty()) return;
  }
  // An exit code of 0 from the tool does not prove the mount is in place, so the kernel is asked.
  struct statfs st {};
  if (::statfs(mount_.c_str(), &st) != 0 || st.f_type != kFuseSuperMagic) {
    why_not_ = "no FUSE file system at " + mount_.string();
    return;
  }
  mounted_ = true;
}

FuseMount::~FuseMount() {
  if (!mounted_) return;
  // This runs before the member dir_ is destroyed, so the temporary folder is detached before its
  // removal. The lazy umount is the fallback, as it detaches even a busy mount.
  if (!failed({"/usr/bin/fusermount", "-u", mount_.string()}).empty()) {
    (void)failed({"/usr/bin/umount", "-l", mount_.string()});
  }
}

}  // namespace launcher::testing
