#pragma once
// The entries of the file-state cache, kept for a release of many files: the states side by side in
// one array, the paths side by side in a few blocks of text, and an index of open addressing over
// them. A node-based map spends an allocation on every entry and another on every path longer than a
// few bytes; for a hundred thousand files that is two hundred thousand allocations to make while the
// cache is read and to free when it goes, and a third more memory.
//
// The interface is the subset of std::unordered_map's that the cache's users take: lookups by path,
// insertion and replacement, removal, iteration (in the order the paths were first inserted, which the
// cache file does not fix), equality as maps.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/digest_text.hpp"
#include "shared/record_reader.hpp"

namespace launcher {

struct CachedFileState {
  uint64_t size = 0;                // the manifest size when recorded (the file's length then)
  uint64_t modified_unix_sec = 0;   // the file's last-write time, whole seconds since 1970
  DigestText sha256;                // the digest matched (BLAKE3 or SHA-256, whichever the entry expects)
  uint64_t last_seen_unix_sec = 0;  // when the entry was written

  bool operator==(const CachedFileState&) const = default;
};

class FileStateEntries {
 public:
  using key_type = std::string;
  using mapped_type = CachedFileState;
  // An entry: its path (pointing into the map's own text, valid while the entry is in the map) and
  // its state.
  struct value_type {
    std::string_view first;
    CachedFileState second;
  };

  template <bool Const>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FileStateEntries::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;

    Iterator() = default;
    Iterator(pointer at, pointer end) : at_(at), end_(end) { skip_removed(); }
    // An iterator becomes a const one.
    operator Iterator<true>() const  // NOLINT(google-explicit-constructor)
      requires(!Const)
    {
      return Iterator<true>(at_, end_);
    }

    reference operator*() const { return *at_; }
    pointer operator->() const { return at_; }
    Iterator& operator++() {
      ++at_;
      skip_removed();
      return *this;
    }
    Iterator operator++(int) {
      Iterator copy = *this;
      ++*this;
      return copy;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    void skip_removed() {
      while (at_ != end_ && at_->first.data() == nullptr) ++at_;
    }
    pointer at_ = nullptr;
    pointer end_ = nullptr;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  FileStateEntries() = default;
  FileStateEntries(const FileStateEntries& other);
  FileStateEntries& operator=(const FileStateEntries& other);
  // The entries moved from are left empty.
  FileStateEntries(FileStateEntries&& other) noexcept;
  FileStateEntries& operator=(FileStateEntries&& other) noexcept;
  ~FileStateEntries() = default;

  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  void clear();
  // Room for `count` entries without growing.
  void reserve(size_t count);

  iterator begin() { return iterator(entries_.data(), entries_.data() + entries_.size()); }
  iterator end() { return iterator(entries_.data() + entries_.size(), entries_.data() + entries_.size()); }
  const_iterator begin() const { return const_iterator(entries_.data(), entries_.data() + entries_.size()); }
  const_iterator end() const {
    return const_iterator(entries_.data() + entries_.size(), entries_.data() + entries_.size());
  }

  iterator find(std::string_view path);
  const_iterator find(std::string_view path) const;
  bool contains(std::string_view path) const { return locate(path) != kNone; }
  size_t count(std::string_view path) const { return contains(path) ? 1 : 0; }
  // The state of `path`; std::out_of_range when it has none.
  CachedFileState& at(std::string_view path);
  const CachedFileState& at(std::string_view path) const;
  // The state of `path`, a default one inserted when it has none.
  CachedFileState& operator[](std::string_view path) { return try_emplace(path).first->second; }

  // Inserts `path` with a state made of `args` when it has none; the entry and whether it was
  // inserted (`args` are left as they are when it was not). An insert may move every entry: the
  // state is made before it, so `args` may refer to another entry's state.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view path, Args&&... args) {
    const uint64_t hash = hash_of(path);
    if (const size_t index = locate(path, hash); index != kNone) return {iterator_at(index), false};
    CachedFileState state{std::forward<Args>(args)...};
    const size_t index = insert_new(path, hash);
    entries_[index].second = std::move(state);
    return {iterator_at(index), true};
  }
  std::pair<iterator, bool> insert_or_assign(std::string_view path, CachedFileState state);

  // Removes the entry of `path`; the number removed (0 or 1).
  size_t erase(std::string_view path);
  // Removes every entry for which `remove(entry)` is true; the number removed.
  template <class Pred>
  friend size_t erase_if(FileStateEntries& entries, Pred remove) {
    size_t removed = 0;
    for (size_t i = 0; i < entries.entries_.size(); ++i) {
      const value_type& entry = entries.entries_[i];
      if (entry.first.data() != nullptr && remove(entry)) {
        entries.remove_at(i);
        ++removed;
      }
    }
    return removed;
  }

  // The same paths with equal states.
  friend bool operator==(const FileStateEntries& a, const FileStateEntries& b);

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  static uint64_t hash_of(std::string_view path) { return std::hash<std::string_view>{}(path); }
  size_t locate(std::string_view path) const { return locate(path, hash_of(path)); }
  // The index in entries_ of the live entry of `path`, or kNone.
  size_t locate(std::string_view path, uint64_t hash) const;
  // Appends an entry for `path` (which has none) and indexes it; its index.
  size_t insert_new(std::string_view path, uint64_t hash);
  void remove_at(size_t index);
  // The index made again, with room for `count` entries.
  void rebuild_index(size_t count);
  std::string_view keep(std::string_view path);
  iterator iterator_at(size_t index) {
    return iterator(entries_.data() + index, entries_.data() + entries_.size());
  }

  // Every entry inserted, in order; a removed one keeps its place with no path.
  std::vector<value_type> entries_;
  size_t live_ = 0;
  // Open addressing, linear probing: per slot the high half of the path's hash and the entry's
  // index plus one (0: an empty slot). A removed entry's slot stays taken until the index is made
  // again.
  std::vector<uint64_t> slots_;
  // The text of the paths, in blocks that never move.
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_used_ = 0;
  size_t block_size_ = 0;
};

}  // namespace launcher

namespace launcher::record {

template <>
struct is_string_map<FileStateEntries> : std::true_type {};

}  // namespace launcher::record
