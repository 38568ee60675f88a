#include "shared/temporary_file.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_entry.hpp"
#include "platform/executable_replace.hpp"
#include "platform/unsynced_replace.hpp"
#include "shared/atomic_write.hpp"
#include "support/process_runner.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Produce = std::function<void(const PieceSink&)>;

// What `produce` gives, in one string.
std::string collected(const Produce& produce) {
  std::string bytes;
  produce([&bytes](std::string_view piece) {
    bytes.append(piece);
    return true;
  });
  return bytes;
}

// The number that the next temporary name of this process ends with, learnt from a write whose
// temporary file is looked for while it is being written.
unsigned long long next_temporary_number(const fs::path& folder) {
  const fs::path probe = folder / "probe";
  std::optional<long long> seen_pid;
  unsigned long long seen = 0;
  const Status written = write_file_atomic_pieces(probe, [&](const PieceSink& sink) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (auto pid = temporary_file_process(name, "probe.tmp")) {
        seen_pid = pid;
        seen = std::stoull(name.substr(name.rfind('-') + 1));
      }
    }
    sink("probe");
  });
  EXPECT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(seen_pid, ::getpid());
  fs::remove(probe);
  return seen + 1;
}

// A launcher killed while it saved, under the same process id as this one (a container, a fresh
// process namespace), left files at every temporary name this process would choose next: the
// save takes another name and leaves theirs alone.
TEST(TemporaryFile, NamesThatAKilledProcessLeftAreSkipped) {
  struct Writer {
    const char* name;
    std::string stem;  // the file name that the temporary names of "target" start with
    std::function<Status(const fs::path& target, const Produce& produce)> write;
  } writers[] = {
      {"atomic write", "target.tmp",
       [](const fs::path& target, const Produce& produce) { return write_file_atomic_pieces(target, produce); }},
      {"unsynced replace", "target.tmp",
       [](const fs::path& target, const Produce& produce) { return platform::replace_file_unsynced(target, produce); }},
      {"executable replacement", ".target.replace",
       [](const fs::path& target, const Produce& produce) {
         const std::string bytes = collected(produce);
         const fs::path new_file = target.parent_path() / "new";
         write_file(new_file, bytes);
         auto replaced = platform::replace_executable_file(new_file, target);
         return replaced ? Status{} : Status(std::move(replaced).take_error());
       }},
      {"desktop entry", ".target.tmp",
       [](const fs::path& target, const Produce& produce) {
         const std::string bytes = collected(produce);
         fs::remove(target);  // a desktop entry is only ever written where none stands
         auto written = platform::write_new_file(target.parent_path(), target.filename().string(), bytes, 0644);
         if (!written) return Status(std::move(written).take_error());
         EXPECT_EQ(*written, platform::NewFileOutcome::Created);
         return Status{};
       }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    const fs::path target = dir / "target";
    write_file(target, "old");
    const unsigned long long next = next_temporary_number(dir.path());
    std::vector<fs::path> leftovers;
    for (unsigned long long n = 0; n <= next; ++n) {
      leftovers.push_back(dir / (w.stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(n)));
      write_file(leftovers.back(), "left by a killed process");
    }

    const Status saved = w.write(target, [](const PieceSink& sink) { sink("new"); });
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(read_file(target), "new");
    for (const auto& leftover : leftovers) EXPECT_EQ(read_file(leftover), "left by a killed process") << leftover;
  }
}

TEST(TemporaryFile, ProcessIdIsReadOnlyFromItsOwnNames) {
  struct Case {
    const char* name;
    std::optional<long long> pid;
  } cases[] = {
      {".launcher.replace-4242-0", 4242},
      {".launcher.replace-7-15", 7},
      {".launcher.replace-4242-", std::nullopt},
      {".launcher.replace-4242", std::nullopt},
      {".launcher.replace--1-0", std::nullopt},
      {".launcher.replace-0-0", std::nullopt},
      {".launcher.replace-042-0", std::nullopt},
      {".launcher.replace-42-0x", std::nullopt},
      {".launcher.replace-42-0-1", std::nullopt},
      {".launcher.replaced-42-0", std::nullopt},
      {".other.replace-42-0", std::nullopt},
      {".launcher.replace", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_file_process(c.name, ".launcher.replace"), c.pid) << c.name;
}

}  // namespace
}  // namespace launcher
