/*
 * Implements a hash map from path to file state in which a lookup hashes the path, probes the slot
 * array and follows a slot to an entry. Inserting copies the path's text into a block, appends the
 * entry and then claims a slot. Removal only blanks the entry, so indices held in slots stay
 * valid, while growing the entry array can invalidate iterators and references. Copying is what
 * drops blanked entries.
 */
#include "user/patcher/file_state_entries.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace launcher {
namespace {

// The text of paths is kept in blocks of at least this many bytes.
constexpr size_t kBlockBytes = 64 * 1024;

// The low half holds index + 1, so even entry 0 with a zero high half gives slot 1, not the empty
// value 0. This needs index + 1 to fit in 32 bits.
uint64_t slot_of(uint64_t hash, size_t index) { return (hash & 0xFFFFFFFF00000000ULL) | (index + 1); }
size_t index_in(uint64_t slot) { return static_cast<size_t>(slot & 0xFFFFFFFFULL) - 1; }
bool same_hash(uint64_t slot, uint64_t hash) { return ((slot ^ hash) >> 32) == 0; }

}  // namespace

// Iteration skips removed entries, so the copy is compact, and its paths point into its own blocks
// rather than into those of the source.
FileStateEntries::FileStateEntries(const FileStateEntries& other) {
  reserve(other.live_);
  for (const value_type& entry : other) try_emplace(entry.first, entry.second);
}

FileStateEntries& FileStateEntries::operator=(const FileStateEntries& other) {
  if (this != &other) {
    // The copy is completed before anything here changes, so a failed allocation leaves the old
    // entries intact.
    FileStateEntries copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Moving the blocks hands over their heap buffers without relocating them, so the views in the
// moved entries still point at valid text.
FileStateEntries::FileStateEntries(FileStateEntries&& other) noexcept
    : entries_(std::move(other.entries_)),
      live_(std::exchange(other.live_, 0)),
      slots_(std::move(other.slots_)),
      blocks_(std::move(other.blocks_)),
      block_used_(std::exchange(other.block_used_, 0)),
      block_size_(std::exchange(other.block_size_, 0)) {
  other.clear();
}

FileStateEntries& FileStateEntries::operator=(FileStateEntries&& other) noexcept {
  if (this != &other) {
    entries_ = std::move(other.entries_);
    live_ = std::exchange(other.live_, 0);
    slots_ = std::move(other.slots_);
    blocks_ = std::move(other.blocks_);
    block_used_ = std::exchange(other.block_used_, 0);
    block_size_ = std::exchange(other.block_size_, 0);
    other.clear();
  }
  return *this;
}

void FileStateEntries::clear() {
  entries_.clear();
  live_ = 0;
  // The slot array keeps its size for reuse; zeroing it matters because a leftover slot would
  // index into the emptied entry array.
  std::fill(slots_.begin(), slots_.end(), 0);
  blocks_.clear();
  block_used_ = 0;
  block_size_ = 0;
}

void FileStateEntries::reserve(size_t count) {
  if (count <= entries_.capacity()) return;
  entries_.reserve(count);
  rebuild_index(count);
}

FileStateEntries::iterator FileStateEntries::find(std::string_view path) {
  const size_t index = locate(path);
  return index == kNone ? end() : iterator_at(index);
}

FileStateEntries::const_iterator FileStateEntries::find(std::string_view path) const {
  const size_t index = locate(path);
  if (index == kNone) return end();
  return const_iterator(entries_.data() + index, entries_.data() + entries_.size());
}

CachedFileState& FileStateEntries::at(std::string_view path) {
  const size_t index = locate(path);
  if (index == kNone) throw std::out_of_range("no file state for " + std::string(path));
  return entries_[index].second;
}

const CachedFileState& FileStateEntries::at(std::string_view path) const {
  return const_cast<FileStateEntries*>(this)->at(path);
}

std::pair<FileStateEntries::iterator, bool> FileStateEntries::insert_or_assign(std::string_view path,
                                                                               CachedFileState state) {
  // The state was taken by value, so it survives any reallocation that this insert causes.
  auto [it, inserted] = try_emplace(path);
  it->second = std::move(state);
  return {it, inserted};
}

size_t FileStateEntries::erase(std::string_view path) {
  const size_t index = locate(path);
  if (index == kNone) return 0;
  remove_at(index);
  return 1;
}

// Paths are unique within a map, so equal sizes plus every path of one found in the other prove
// equality, whatever the insertion order.
bool operator==(const FileStateEntries& a, const FileStateEntries& b) {
  if (a.size() != b.size()) return false;
  for (const auto& entry : a) {
    const size_t index = b.locate(entry.first);
    if (index == FileStateEntries::kNone || !(b.entries_[index].second == entry.second)) return false;
  }
  return true;
}

size_t FileStateEntries::locate(std::string_view path, uint64_t hash) const {
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  // The low hash bits choose the starting slot and the high half filters candidates before the
  // text is compared. The loop has no other bound: it ends on a miss because the load limit leaves
  // some slot empty.
  for (size_t at = static_cast<size_t>(hash) & mask;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (slot == 0) return kNone;
    if (!same_hash(slot, hash)) continue;
    const value_type& entry = entries_[index_in(slot)];
    // A removed entry has a null path pointer and must not end the probe, since a later slot of
    // the same run may hold the path. The pointer is tested because an empty path can be a live
    // key.
    if (entry.first.data() != nullptr && entry.first == path) return index_in(slot);
  }
}

size_t FileStateEntries::insert_new(std::string_view path, uint64_t hash) {
  // At most four slots in five taken, counting removed entries.
  if ((entries_.size() + 1) * 5 > slots_.size() * 4) rebuild_index(std::max<size_t>(entries_.size() + 1, 8) * 2);
  const size_t index = entries_.size();
  entries_.push_back(value_type{keep(path), CachedFileState{}});
  ++live_;
  const size_t mask = slots_.size() - 1;
  size_t at = static_cast<size_t>(hash) & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = slot_of(hash, index);
  return index;
}

// Nothing shifts, so erase_if can call this while walking by index. The path's text stays in its
// block.
void FileStateEntries::remove_at(size_t index) {
  value_type& entry = entries_[index];
  entry.first = std::string_view();
  entry.second = CachedFileState{};
  --live_;
}

void FileStateEntries::rebuild_index(size_t count) {
  // The count stays a power of two so that the mask works as a modulo; room for 100 entries gives
  // 128 slots, as 64 * 4 is below 500.
  size_t slots = 8;
  while (slots * 4 < std::max(count, entries_.size()) * 5) slots *= 2;
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (size_t index = 0; index < entries_.size(); ++index) {
    // A removed entry's slot is not made again.
    if (entries_[index].first.data() == nullptr) continue;
    // Hashed again from the text, because a slot keeps only the high half and the starting
    // position needs the low bits.
    const uint64_t hash = hash_of(entries_[index].first);
    size_t at = static_cast<size_t>(hash) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = slot_of(hash, index);
  }
}

std::string_view FileStateEntries::keep(std::string_view path) {
  // A path is never split: with 6 bytes left, a 10-byte path starts a new block and the 6 stay
  // unused. One longer than the usual block gets a block of its exact size.
  if (blocks_.empty() || block_size_ - block_used_ < path.size()) {
    block_size_ = std::max(kBlockBytes, path.size());
    blocks_.push_back(std::make_unique<char[]>(block_size_));
    block_used_ = 0;
  }
  char* at = blocks_.back().get() + block_used_;
  if (!path.empty()) std::memcpy(at, path.data(), path.size());
  block_used_ += path.size();
  return std::string_view(at, path.size());
}

}  // namespace launcher
