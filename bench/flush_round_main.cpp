// Driver of bench/flush_round_bench.sh: what one install round costs with each way of making its
// files durable, on the file system of a given folder.
//
//   bench_flush_round <folder> <files per round> <KiB per file> <rounds> <other dirty MiB>
//
// Every round writes <files per round> new files of <KiB per file> in 8 folders (not flushed, as a
// download leaves them), then makes them durable and puts them in place in one of these ways, and
// prints the median milliseconds of a round for each:
//   fsync_1       each file flushed one after another, then renamed, then each folder flushed
//   fsync_4       the same with 4 files flushed at once (and the folders 4 at once)
//   fsync_16      the same with 16 at once
//   fsync_64      the same with 64 at once
//   start_fsync_4 every file's write-back started first (sync_file_range, no wait), then as fsync_4
//   start_fsync_16 the same with 16 at once
//   syncfs_fsync  one syncfs first, then as fsync_16 (each file's own flush still reports its error)
//   syncfs        one syncfs of the folder's file system, the renames, one more syncfs
// Before each round another file of the same file system gets <other dirty MiB> of unflushed data,
// standing for what other programs (and the downloads still in flight) have written meanwhile: the
// per-file flushes leave it alone, syncfs waits for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::exit(1);
  }
}

void write_whole(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "open");
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    check(n > 0, "write");
    at += static_cast<size_t>(n);
  }
  check(::close(fd) == 0, "close");
}

void start_writeback(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "open for write-back");
  check(::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0, "sync_file_range");
  ::close(fd);
}

void fsync_path(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  check(fd >= 0, "open for fsync");
  check(::fsync(fd) == 0, "fsync");
  ::close(fd);
}

// Runs work(i) for i below count on `threads` threads.
void spread(size_t count, size_t threads, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto take = [&] {
    for (size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(threads, count); ++t) helpers.emplace_back(take);
  take();
  for (auto& h : helpers) h.join();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_flush_round <folder> <files per round> <KiB per file> <rounds> <other dirty MiB>\n");
    return 2;
  }
  const fs::path root = argv[1];
  const size_t files = std::stoul(argv[2]);
  const size_t kib = std::stoul(argv[3]);
  const int rounds = std::stoi(argv[4]);
  const size_t other_mib = std::stoul(argv[5]);
  constexpr size_t kFolders = 8;
  fs::create_directories(root);
  for (size_t f = 0; f < kFolders; ++f) fs::create_directories(root / ("dir" + std::to_string(f)));
  std::string content(kib * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761U) >> 13);
  const std::string other(other_mib << 20, 'x');

  struct Way {
    const char* name;
    std::function<void(const std::vector<fs::path>& sources, const std::vector<fs::path>& targets)> install;
  };
  auto per_file = [&](size_t threads, bool start_first = false, bool syncfs_first = false) {
    return [&, threads, start_first, syncfs_first](const std::vector<fs::path>& sources,
                                                   const std::vector<fs::path>& targets) {
      if (start_first) {
        for (const auto& source : sources) start_writeback(source);
      }
      if (syncfs_first) {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        check(fd >= 0, "open root");
        check(::syncfs(fd) == 0, "syncfs");
        ::close(fd);
      }
      spread(sources.size(), threads, [&](size_t i) { fsync_path(sources[i], O_RDONLY); });
      for (size_t i = 0; i < sources.size(); ++i) check(::rename(sources[i].c_str(), targets[i].c_str()) == 0, "rename");
      std::vector<fs::path> folders;
      for (size_t f = 0; f < std::min(kFolders, targets.size()); ++f) folders.push_back(root / ("dir" + std::to_string(f)));
      spread(folders.size(), threads, [&](size_t i) { fsync_path(folders[i], O_RDONLY | O_DIRECTORY); });
    };
  };
  const Way ways[] = {
      {"fsync_1", per_file(1)},
      {"fsync_4", per_file(4)},
      {"fsync_16", per_file(16)},
      {"fsync_64", per_file(64)},
      {"start_fsync_4", per_file(4, true)},
      {"start_fsync_16", per_file(16, true)},
      {"syncfs_fsync", per_file(16, false, true)},
      {"syncfs",
       [&](const std::vector<fs::path>& sources, const std::vector<fs::path>& targets) {
         int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         check(fd >= 0, "open root");
         check(::syncfs(fd) == 0, "syncfs");
         for (size_t i = 0; i < sources.size(); ++i) check(::rename(sources[i].c_str(), targets[i].c_str()) == 0, "rename");
         check(::syncfs(fd) == 0, "syncfs");
         ::close(fd);
       }},
  };

  std::map<std::string, std::vector<double>> times;
  for (int r = 0; r < rounds; ++r) {
    // Ways alternate round by round, so a change of the machine's load falls on all of them.
    for (const Way& way : ways) {
      ::sync();
      std::vector<fs::path> sources;
      std::vector<fs::path> targets;
      for (size_t i = 0; i < files; ++i) {
        const fs::path folder = root / ("dir" + std::to_string(i % kFolders));
        const std::string name = std::string(way.name) + "_" + std::to_string(r) + "_" + std::to_string(i);
        sources.push_back(folder / (name + ".download"));
        targets.push_back(folder / name);
        write_whole(sources.back(), content);
      }
      if (!other.empty()) write_whole(root / "other_program.dat", other);
      const auto t0 = Clock::now();
      way.install(sources, targets);
      times[way.name].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      for (const auto& t : targets) fs::remove(t);
    }
  }
  std::printf("round of %zu files of %zu KiB in %zu folders, %zu MiB of other unflushed data, %d rounds\n", files, kib,
              kFolders, other_mib, rounds);
  for (const Way& way : ways) {
    const double ms = median(times[way.name]);
    std::printf("%-14s %8.2f ms per round, %6.3f ms per file\n", way.name, ms, ms / static_cast<double>(files));
  }
  fs::remove(root / "other_program.dat");
  return 0;
}
