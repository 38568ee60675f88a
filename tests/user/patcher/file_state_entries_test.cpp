/*
 * Checks the path-to-state container by running it beside a standard map and requiring the same
 * answers from both. A long random run mixes insertions, removals, copies and clears on a small
 * set of paths, with full comparisons at intervals. Two further tests cover growth to many paths
 * and equality regardless of order.
 */
#include "user/patcher/file_state_entries.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace launcher {
namespace {

// The numbers differ from one another so that swapped fields show up, and the digest alternates
// between long and short: state(4) holds 4, 5, 64 letters and 6, while state(3) holds "x".
CachedFileState state(uint64_t n) { return CachedFileState{n, n + 1, n % 3 ? DigestText(std::string(64, 'a')) : DigestText("x"), n + 2}; }

// What the entries hold, as a map.
std::unordered_map<std::string, CachedFileState> as_map(const FileStateEntries& entries) {
  // emplace refuses a path it already holds, so an iteration that yields one twice fails here
  // instead of being merged away.
  std::unordered_map<std::string, CachedFileState> out;
  for (const auto& [path, s] : entries) EXPECT_TRUE(out.emplace(std::string(path), s).second) << path;
  return out;
}

// Iteration and lookup are checked separately, because an entry could be reachable by one and lost
// to the other. A failed ASSERT leaves this helper only; the calling test goes on.
void expect_same(const FileStateEntries& entries, const std::unordered_map<std::string, CachedFileState>& model) {
  ASSERT_EQ(entries.size(), model.size());
  EXPECT_EQ(entries.empty(), model.empty());
  EXPECT_EQ(as_map(entries), model);
  for (const auto& [path, s] : model) {
    ASSERT_TRUE(entries.contains(path)) << path;
    EXPECT_EQ(entries.at(path), s) << path;
    EXPECT_EQ(entries.find(path)->second, s) << path;
  }
}

TEST(FileStateEntries, EveryOperationAgreesWithAMap) {
  // The fixed seed repeats the same sequence of steps on each run, so a failure can be reproduced.
  std::mt19937 random(20240613);
  FileStateEntries entries;
  std::unordered_map<std::string, CachedFileState> model;
  // Few paths, so that the same ones are inserted, replaced, removed and inserted again; the empty
  // path and long ones among them.
  auto path = [&] {
    const unsigned n = random() % 40;
    if (n == 0) return std::string();
    if (n == 1) return std::string(100 * 1024, 'L');
    return "folder/" + std::to_string(n) + (n % 5 ? ".pak" : std::string(200, 'p'));
  };
  for (int step = 0; step < 20000; ++step) {
    const std::string p = path();
    const uint64_t n = random() % 1000;
    // Copying runs on every 200th step and takes precedence over clear and reserve, which get
    // every 61st. The other steps draw one of the seven common operations.
    switch (step % 200 == 199 ? 7 : step % 61 == 60 ? 8 : random() % 7) {
      case 0: {
        auto [it, inserted] = entries.try_emplace(p, state(n));
        auto [mit, minserted] = model.try_emplace(p, state(n));
        ASSERT_EQ(inserted, minserted);
        ASSERT_EQ(it->first, p);
        // try_emplace keeps a value that is already there, so the comparison is with the map's
        // value and not with state(n).
        ASSERT_EQ(it->second, mit->second);
        break;
      }
      case 1: {
        auto [it, inserted] = entries.insert_or_assign(p, state(n));
        ASSERT_EQ(inserted, model.insert_or_assign(p, state(n)).second);
        ASSERT_EQ(it->second, state(n));
        break;
      }
      case 2:
        entries[p] = state(n);
        model[p] = state(n);
        break;
      case 3:
      case 4:
        ASSERT_EQ(entries.erase(p), model.erase(p));
        break;
      case 5: {
        // Sizes run from 0 to 999 and the limit stays below 100, so a pass removes few entries,
        // and none when the limit is 0.
        const uint64_t below = random() % 100;
        auto old = [below](const auto& item) { return item.second.size < below; };
        ASSERT_EQ(erase_if(entries, old), std::erase_if(model, old));
        break;
      }
      case 6:
        ASSERT_EQ(entries.count(p), model.count(p));
        if (model.count(p) == 0) {
          EXPECT_EQ(entries.find(p), entries.end());
          EXPECT_THROW((void)entries.at(p), std::out_of_range);
        }
        break;
      case 7: {
        // Copies and moves hold the same; the moved-from entries are empty.
        FileStateEntries copy(entries);
        ASSERT_TRUE(copy == entries);
        FileStateEntries moved(std::move(copy));
        ASSERT_TRUE(moved == entries);
        EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(copy.begin(), copy.end());
        // Later steps work on this assigned copy after its source is destroyed, so storage still
        // shared between the two would show up.
        entries = moved;
        break;
      }
      case 8:
        // Step 60 clears, step 182 reserves and step 121 does neither. Reserving must leave the
        // contents as they were.
        if (step % 5 == 0) {
          entries.clear();
          model.clear();
        } else if (step % 13 == 0) {
          entries.reserve(entries.size() + random() % 500);
        }
        break;
    }
    if (step % 500 == 0) expect_same(entries, model);
  }
  expect_same(entries, model);
}

TEST(FileStateEntries, ManyPathsAreFoundAfterTheIndexGrows) {
  FileStateEntries entries;
  // The number in the name keeps the paths distinct while the folders repeat: i = 100 gives
  // "d3/f100".
  for (uint64_t i = 0; i < 50000; ++i) entries.try_emplace("d" + std::to_string(i % 97) + "/f" + std::to_string(i), state(i));
  ASSERT_EQ(entries.size(), 50000u);
  for (uint64_t i = 0; i < 50000; ++i) {
    ASSERT_EQ(entries.at("d" + std::to_string(i % 97) + "/f" + std::to_string(i)), state(i)) << i;
  }
  // Both parts occur, but not together: file 1 is stored as "d1/f1".
  EXPECT_FALSE(entries.contains("d0/f1"));
  // Iteration goes in the order of insertion.
  uint64_t i = 0;
  for (const auto& [path, s] : entries) EXPECT_EQ(s, state(i++));
}

TEST(FileStateEntries, EqualityIsThatOfMaps) {
  FileStateEntries a;
  FileStateEntries b;
  EXPECT_TRUE(a == b);
  a["x"] = state(1);
  a["y"] = state(2);
  b["y"] = state(2);
  EXPECT_FALSE(a == b);
  b["x"] = state(1);
  EXPECT_TRUE(a == b);  // another order
  b["x"] = state(3);
  EXPECT_FALSE(a == b);
  b.erase("x");
  // The sizes match again and the value equals the one a holds under "x", so only the path tells
  // the two apart.
  b["z"] = state(1);
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace launcher
