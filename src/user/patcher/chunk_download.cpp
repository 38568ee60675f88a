#include "user/patcher/chunk_download.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "shared/blake3_stream.hpp"
#include "shared/content_address.hpp"
#include "user/runtime/blocking_call.hpp"
#include "user/patcher/buffer_shelf.hpp"
#include "user/patcher/chunk_cache.hpp"
#include "user/patcher/chunk_memory.hpp"
#include "user/patcher/resumable_download.hpp"
#include "user/patcher/zstd_decompress.hpp"
#include "user/runtime/exception_text.hpp"

namespace launcher {

namespace {

// The text of a failure that is no standard exception.
constexpr std::string_view kOtherThrow = "unknown exception";

// Plain bytes gather up to this size before they are written: a chunk of up to this size is written
// in one piece, once its hash matched.
constexpr size_t kPlainWriteSize = size_t{4} << 20;

std::string display(const std::filesystem::path& path) { return path.string(); }

TransferError assembly_write_failure(const Status& failed) {
  return write_failure(fmt::format("сборка файла: {}", failed.error()), failed);
}

// Blocking: the output starts empty, and stays open for the whole assembly.
TransferResult<platform::File> create_empty_output(const std::filesystem::path& output, uint32_t bits) {
  (void)platform::remove_file(output);
  auto file = platform::File::open(output, platform::File::Mode::CreateTruncate, bits);
  if (!file) return write_failure(fmt::format("Не удалось создать {}: {}", display(output), file.error()), file);
  return std::move(file).value();
}

// Bytes of a growing buffer that are not set before they are written (a std::string zeroes them).
class PlainBuffer {
 public:
  PlainBuffer() = default;
  PlainBuffer(PlainBuffer&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}
  PlainBuffer& operator=(PlainBuffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  std::string_view view() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }

  // Room for `n` more bytes at the end; they belong to the buffer until cut back with resize.
  char* extend(size_t n) {
    reserve(size_ + n);
    char* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  void resize(size_t n) { size_ = std::min(n, size_); }
  void append(std::string_view bytes) { std::copy(bytes.begin(), bytes.end(), extend(bytes.size())); }
  size_t capacity() const { return capacity_; }

  void reserve(size_t n) {
    if (n <= capacity_) return;
    const size_t capacity = std::max(n, capacity_ * 2);
    std::unique_ptr<char[]> grown(new char[capacity]);
    std::copy(data_.get(), data_.get() + size_, grown.get());
    data_ = std::move(grown);
    capacity_ = capacity;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The plain bytes of one chunk on their way to the output.
class PlainWriter {
 public:
  PlainWriter(platform::File& output, uint64_t offset, size_t expected)
      : output_(output), offset_(offset), expected_(std::min(expected, kPlainWriteSize)),
        pending_(shelf<PlainBuffer>().take()) {}
  ~PlainWriter() { shelf<PlainBuffer>().give(std::move(pending_)); }
  PlainWriter(const PlainWriter&) = delete;
  PlainWriter& operator=(const PlainWriter&) = delete;

  TransferStatus take(std::string_view plain) {
    pending_.reserve(expected_);
    if (pending_.size() + plain.size() > kPlainWriteSize) {
      if (TransferStatus written = write_pending(); !written.ok()) return written;
    }
    pending_.append(plain);
    return {};
  }

  // A small chunk in memory that states its plain size is unpacked straight into the buffer.
  bool unpack_in_one_step(std::string_view compressed, uint64_t room) {
    const std::optional<uint64_t> size = zstd_stated_plain_size(compressed);
    if (!size || *size > std::min<uint64_t>(room, kPlainWriteSize) || !pending_.empty()) return false;
    char* at = pending_.extend(static_cast<size_t>(*size));
    if (unpack_zstd_in_one_step(compressed, at, static_cast<size_t>(*size))) return true;
    pending_.clear();
    return false;
  }

  TransferStatus finish() { return write_pending(); }

  // After a failure: the output loses what this chunk wrote.
  void undo() {
    if (written_ > 0) (void)output_.truncate(offset_);
  }

  std::string digest() {
    hash_pending();
    return hash_.hex();
  }
  uint64_t total() const { return written_ + pending_.size(); }
  bool writing = false;       // inside a write, for the text of a failing job
  bool write_failed = false;  // the output refused the bytes

 private:
  TransferStatus write_pending() {
    if (pending_.empty()) return {};
    hash_pending();
    writing = true;
    Status s = output_.write_all_at(offset_ + written_, pending_.view());
    writing = false;
    if (!s.ok()) {
      write_failed = true;
      return assembly_write_failure(s);
    }
    // The file is forced to disk before it is installed: its bytes start on their way now, while the
    // next chunks arrive, so that wait is short.
    output_.start_writeback(offset_ + written_, pending_.size());
    written_ += pending_.size();
    pending_.clear();
    hashed_ = 0;
    return {};
  }

  void hash_pending() {
    hash_.update(pending_.view().substr(hashed_));
    hashed_ = pending_.size();
  }

  platform::File& output_;
  uint64_t offset_;
  size_t expected_;  // what the stream decoder's pieces are gathered in at first
  uint64_t written_ = 0;
  PlainBuffer pending_;
  size_t hashed_ = 0;  // the bytes at the start of `pending_` that the hash has seen
  Blake3Stream hash_;
};

// One chunk's blocking work: unpack, check, write, and keep a downloaded chunk in the cache. A
// chunk that fails to unpack or to match leaves nothing behind: not its scratch file, not (when it
// came from there) its cache file.
struct ChunkJob {
  platform::File* output = nullptr;
  uint64_t offset = 0;
  ChunkInput input;
  std::string_view hash;
  uint64_t room = 0;
  std::optional<std::filesystem::path> cache;  // the chunk's cache file
  bool from_cache = false;
  std::filesystem::path scratch;  // where a large chunk was fetched

  TransferResult<uint64_t> operator()() const {
    bool writing_failed = false;
    TransferResult<uint64_t> assembled = assemble_chunk_job(*output, offset, input, hash, room, &writing_failed);
    if (!assembled.ok()) {
      // A chunk that cannot be written is kept for the next attempt; a bad one nowhere.
      if (!writing_failed) {
        if (!scratch.empty()) (void)platform::remove_file(scratch);
        if (from_cache && cache) (void)platform::remove_file(*cache);
      }
      return assembled;
    }
    if (!from_cache && cache) {
      if (input.file) {
        move_into_chunk_cache_job(*input.file, *cache);
      } else {
        keep_in_chunk_cache_job(*cache, input.bytes);
      }
    }
    if (!scratch.empty()) (void)platform::remove_file(scratch);
    return assembled;
  }
};

}  // namespace

std::filesystem::path chunk_scratch_path(const std::filesystem::path& output, const std::filesystem::path& scratch) {
  if (scratch.lexically_normal() != output.lexically_normal()) return scratch;
  std::filesystem::path separate = output;
  separate += ".zst";
  return separate;
}

std::vector<std::string> chunk_candidate_urls(const CasChunk& chunk, const std::vector<std::string>& data_bases) {
  std::vector<std::string> urls;
  auto add = [&urls](std::string url) {
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
  };
  add(chunk.url);
  for (const auto& base : data_bases) add(content_object_url(base, chunk.hash));
  return urls;
}

std::string chunk_hash_prefix(std::string_view hash) {
  size_t chars = 0;
  for (size_t i = 0; i < hash.size(); ++i) {
    // A byte that does not continue a UTF-8 sequence starts a character.
    if ((static_cast<unsigned char>(hash[i]) & 0xC0) != 0x80 && chars++ == 12) return std::string(hash.substr(0, i));
  }
  return std::string(hash);
}

TransferResult<uint64_t> assemble_chunk_job(platform::File& output, uint64_t offset, const ChunkInput& input,
                                            std::string_view hash, uint64_t room, bool* writing_failed) {
  // What the plain bytes are gathered in at first: about twice the compressed size.
  const uint64_t compressed = input.file ? input.file_size.value_or(kPlainWriteSize) : input.bytes.size();
  const size_t expected = static_cast<size_t>(std::min<uint64_t>(compressed, kPlainWriteSize) * 2);
  PlainWriter writer(output, offset, expected);
  TransferStatus done;
  try {
    auto take = [&writer](std::string_view plain) { return writer.take(plain); };
    if (input.file) {
      done = unpack_zstd_file(*input.file, room, {}, take);
    } else if (!writer.unpack_in_one_step(input.bytes, room)) {
      done = unpack_zstd_bytes(input.bytes, room, take);
    }
    if (done.ok()) {
      if (std::string digest = writer.digest(); digest != hash) {
        done = transfer_error(
            TransferErrorKind::ChunkDigest,
            fmt::format("BLAKE3 чанка не совпал с именем блоба (получено {}, ожидалось {})", digest, hash));
      }
    }
    if (done.ok()) done = writer.finish();
  } catch (...) {
    const std::string text = exception_text(std::current_exception(), kOtherThrow);
    done = transfer_error(TransferErrorKind::Thread, writer.writing
                                                         ? fmt::format("Ошибка потока сборки: {}", text)
                                                         : fmt::format("Ошибка потока распаковки чанка: {}", text));
  }
  if (!done.ok()) {
    if (writing_failed != nullptr) *writing_failed = writer.writing || writer.write_failed;
    writer.undo();
    return std::move(done).error();
  }
  return writer.total();
}

namespace {

// A chunk's compressed form, fetched or found in the cache, waiting for its blocking job.
struct FetchedChunk {
  std::optional<std::filesystem::path> cache;  // the chunk's cache file
  bool from_cache = false;
  std::string bytes;                          // in memory, or
  std::optional<std::filesystem::path> file;  // in the cache file or the scratch file
  bool in_scratch = false;
  ChunkMemory memory;  // what `bytes` takes of the run's memory
};

// What one download_from_chunks call shares between its chunks.
struct Assembly {
  http::HttpClient& client;
  const TransferContext& context;
  const std::vector<std::string>& bases;
  const std::filesystem::path& scratch;
  asio::thread_pool& pool;
};

ExpectedSize expected_compressed_size(const CasChunk& chunk, uint64_t room) {
  return chunk.zsize ? ExpectedSize(*chunk.zsize) : ExpectedSize::at_most(compressed_size_ceiling(room));
}

// Memory for a compressed form of at most `expected`: up to kChunkMemoryLimit, while the run's
// allowance has room for it. A chunk without it is taken through a file.
ChunkMemory chunk_memory_for(const TransferContext& context, const ExpectedSize& expected) {
  if (expected.bytes > kChunkMemoryLimit) return {};
  return take_chunk_memory(context.chunk_memory.get(), expected.bytes, shelf<std::string>());
}

// The cache, else every candidate in turn, as far as a compressed form that can go to the job.
// `room` bounds the plain size of the chunk. `memory`: what the chunk may hold in memory, when the
// caller took it already (it does when the scratch file is in use: then `memory` is granted).
// `look_in_cache`: the cache may hold the chunk (a cache file that is not there costs no blocking work).
asio::awaitable<TransferResult<FetchedChunk>> fetch_chunk(const Assembly& a, const CasChunk& chunk, uint64_t room,
                                                          bool look_in_cache,
                                                          std::optional<ChunkMemory> memory = std::nullopt) {
  const TransferContext& context = a.context;
  if (context.cancelled()) co_return cancelled_transfer();
  const ExpectedSize expected = expected_compressed_size(chunk, room);
  FetchedChunk fetched;
  fetched.memory = memory ? std::move(*memory) : chunk_memory_for(context, expected);
  const bool in_memory = fetched.memory.granted;
  fetched.cache = chunk_cache_file(context.job->environment, chunk.hash);
  if (fetched.cache && look_in_cache) {
    const std::filesystem::path& cache = *fetched.cache;
    // Into memory only as far as the chunk's memory goes; else the cache file is unpacked where it is.
    const uint64_t memory_limit = in_memory ? std::min(expected.bytes, kChunkMemoryLimit) : 0;
    CachedChunk cached = co_await run_blocking(a.pool, [&] { return read_chunk_cache_job(cache, memory_limit); });
    if (cached.where != CachedChunk::Where::None) {
      fetched.from_cache = true;
      if (cached.where == CachedChunk::Where::InMemory) {
        // Read into a buffer of its own, no larger than the share.
        fetched.bytes = std::move(cached.bytes);
        shelf<std::string>().give(std::exchange(fetched.memory.buffer, std::string()));
      } else {
        fetched.file = cache;
        give_back(fetched.memory, shelf<std::string>());
      }
      if (chunk.zsize) progress_add_bytes(context, *chunk.zsize);
      co_return fetched;
    }
  }

  const bool zstd = context.entry->compressed;
  const std::vector<std::string> candidates = chunk_candidate_urls(chunk, a.bases);
  // What the attempt had counted before this chunk: a failed candidate gives back only its own bytes.
  const uint64_t counted_before = context.attempt_bytes->load();
  for (size_t c = 0; c < candidates.size(); ++c) {
    if (context.cancelled()) co_return cancelled_transfer();
    TransferStatus got;
    if (in_memory) {
      // The memory's buffer, or after a failed candidate a fresh one of the same room at most.
      std::string storage = std::exchange(fetched.memory.buffer, std::string());
      storage.reserve(static_cast<size_t>(expected.bytes));
      TransferResult<std::string> body =
          co_await download_to_memory(a.client, candidates[c], expected, zstd, context, std::move(storage));
      if (body.ok()) fetched.bytes = std::move(body).value();
      else got = std::move(body).error();
    } else {
      co_await run_blocking(a.pool, [&] { (void)platform::remove_file(a.scratch); });
      got = co_await download_to_file(a.client, candidates[c], a.scratch, expected, zstd, context);
    }
    if (got.ok()) break;
    if (c + 1 == candidates.size()) co_return std::move(got).error();
    uint64_t counted = context.attempt_bytes->exchange(counted_before);
    if (counted > counted_before) progress_sub_bytes(*context.progress, counted - counted_before);
    context.send(UiEvent::Log{
        fmt::format("Чанк {}: ошибка с зеркала, переключаюсь на следующее…", chunk_hash_prefix(chunk.hash))});
  }
  if (!in_memory) {
    fetched.file = a.scratch;
    fetched.in_scratch = true;
  }
  co_return fetched;
}

// The chunk's blocking job; a failure of the job itself becomes its error, never an exception.
// On the run's unpacking lane when there is one.
asio::awaitable<TransferResult<uint64_t>> assemble_in_pool(asio::thread_pool& pool, BlockingLane* lane,
                                                           const ChunkJob& job) {
  std::exception_ptr failure;
  try {
    if (lane != nullptr) co_return co_await run_blocking(*lane, [&job] { return job(); });
    co_return co_await run_blocking(pool, [&job] { return job(); });
  } catch (...) {
    failure = std::current_exception();
  }
  co_return transfer_error(TransferErrorKind::Thread,
                           fmt::format("Ошибка потока распаковки чанка: {}", exception_text(failure, kOtherThrow)));
}

}  // namespace

asio::awaitable<TransferResult<std::filesystem::path>> download_from_chunks(http::HttpClient& client,
                                                                            std::vector<CasChunk> chunks,
                                                                            std::filesystem::path output,
                                                                            std::filesystem::path scratch,
                                                                            const TransferContext& context) {
  using namespace asio::experimental::awaitable_operators;
  asio::thread_pool& pool = *context.job->blocking;
  const FileEntry& entry = *context.entry;
  scratch = chunk_scratch_path(output, scratch);
  static const std::vector<std::string> kNoBases;
  const Assembly assembly{client, context, context.data_bases ? *context.data_bases : kNoBases, scratch, pool};

  // Which chunks the cache may hold, found in the same blocking step that creates the output.
  std::vector<char> cached(chunks.size(), 0);
  TransferResult<platform::File> created = co_await run_blocking(pool, [&] {
    for (size_t i = 0; i < chunks.size(); ++i) {
      auto file = chunk_cache_file(context.job->environment, chunks[i].hash);
      auto exists = file ? platform::path_exists(*file) : Result<bool>(false);
      cached[i] = exists && *exists ? 1 : 0;
    }
    return create_empty_output(output, context.new_file_bits());
  });
  if (!created.ok()) co_return std::move(created).error();
  platform::File out = std::move(created).value();
  // Chunks this call put in the cache: a later chunk of the same content is taken from there.
  std::set<std::string_view> stored;
  auto may_be_cached = [&](size_t i) { return cached[i] != 0 || stored.contains(chunks[i].hash); };

  uint64_t assembled = 0;
  std::optional<TransferResult<FetchedChunk>> next;
  if (!chunks.empty()) next.emplace(co_await fetch_chunk(assembly, chunks[0], entry.size, may_be_cached(0)));
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (!next->ok()) co_return std::move(*next).error();
    FetchedChunk current = std::move(*next).value();
    next.reset();
    const uint64_t room = entry.size > assembled ? entry.size - assembled : 0;
    ChunkJob job{&out, assembled, {}, chunks[i].hash, room, current.cache, current.from_cache, {}};
    if (current.file) {
      job.input.file = *current.file;
      job.input.file_size = chunks[i].zsize;
    } else {
      job.input.bytes = current.bytes;
    }
    if (current.in_scratch) job.scratch = scratch;

    // The next chunk is fetched while this one is unpacked and written, unless both need the scratch
    // file. Its plain size is not known yet: the room left before this chunk bounds it. The same
    // content once more right after this one waits for this one to be in the cache.
    bool overlap = i + 1 < chunks.size() && !(job.cache && !job.from_cache && chunks[i + 1].hash == chunks[i].hash);
    std::optional<ChunkMemory> next_memory;
    if (overlap && current.in_scratch) {
      next_memory = chunk_memory_for(context, expected_compressed_size(chunks[i + 1], room));
      overlap = next_memory->granted;
    }
    TransferResult<uint64_t> written = TransferResult<uint64_t>(uint64_t{0});
    if (overlap) {
      auto [w, n] = co_await (assemble_in_pool(pool, context.unpacking.get(), job) &&
                              fetch_chunk(assembly, chunks[i + 1], room, may_be_cached(i + 1), std::move(next_memory)));
      written = std::move(w);
      next.emplace(std::move(n));
    } else {
      written = co_await assemble_in_pool(pool, context.unpacking.get(), job);
    }
    shelf<std::string>().give(std::move(current.bytes));
    current.memory = ChunkMemory{};
    if (!written.ok()) co_return std::move(written).error();
    assembled += written.value();
    if (job.cache && !job.from_cache) stored.insert(chunks[i].hash);
    if (!overlap && i + 1 < chunks.size()) {
      const uint64_t left = entry.size > assembled ? entry.size - assembled : 0;
      next.emplace(co_await fetch_chunk(assembly, chunks[i + 1], left, may_be_cached(i + 1)));
    }
  }

  TransferStatus closed = co_await run_blocking(pool, [&]() -> TransferStatus {
    if (Status s = out.close(); !s.ok()) return assembly_write_failure(s);
    return {};
  });
  if (!closed.ok()) co_return std::move(closed).error();
  co_return output;
}

}  // namespace launcher
