#pragma once
// Assembling a file from its content-addressed chunks: each chunk is a zstd blob named by the BLAKE3
// of its plain content. The chunks are taken in list order, each from the per-user chunk cache when it
// holds a copy, else from the chunk's own URL and then from every data base of the run with fail-over;
// each is unpacked and checked against its name as it is written at its place in the output, and a
// chunk that fails is cut off again, so the output always holds a prefix of verified chunks.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/file_io.hpp"
#include "shared/manifest.hpp"
#include "user/http/http_client.hpp"
#include "user/patcher/download_progress.hpp"
#include "user/patcher/transfer_error.hpp"

namespace launcher {

// Where the chunks' compressed forms go. The caller's scratch path, unless it is the output itself
// (an entry that is chunked but not marked compressed has one temporary name only): then the output's
// name with ".zst" appended, so a chunk never overwrites the file being assembled.
std::filesystem::path chunk_scratch_path(const std::filesystem::path& output, const std::filesystem::path& scratch);

// Where a chunk can be fetched, in order and without repeats: its own `url` as written, then
// "{base without trailing '/'}/{hh}/{hash}.zst" for each data base.
std::vector<std::string> chunk_candidate_urls(const CasChunk& chunk, const std::vector<std::string>& data_bases);

// The first 12 characters of a hash (all of it when shorter), as the fail-over log line shows it.
std::string chunk_hash_prefix(std::string_view hash);

// A chunk whose compressed form may take more than this many bytes is fetched into the scratch file
// and unpacked from there; a smaller one is held in memory from the fetch to the write, while the
// run's chunks in memory stay within kRunChunkMemoryLimit (the context's `chunk_memory`), counted by
// the room of the buffers they take (chunk_memory.hpp).
inline constexpr uint64_t kChunkMemoryLimit = uint64_t{16} << 20;
inline constexpr uint64_t kRunChunkMemoryLimit = uint64_t{24} << 20;

// Where a chunk's compressed form is: in memory, or (a large chunk) in a file.
struct ChunkInput {
  std::string_view bytes{};
  std::optional<std::filesystem::path> file{};
  std::optional<uint64_t> file_size{};  // the file's compressed size, when the manifest names it
};

// Blocking: unpacks `input` (at most `room` plain bytes), writes the plain bytes into `output` at
// `offset` and checks that their BLAKE3 equals `hash`. The plain bytes are written once, in pieces
// of at most a few MiB (a chunk of that size in one piece after its hash matched); when anything
// fails the output is cut back to `offset`, so it holds only verified chunks. Returns the number of
// plain bytes.
//
// Errors: those of decompress_zstd_file for the input (its texts name the input file; a chunk in
// memory that does not start with the zstd frame magic gives NotZstd "файл не является zstd ({size}
// байт, загрузите заново)"), ChunkDigest "BLAKE3 чанка не совпал с именем блоба (получено {digest},
// ожидалось {hash})", Io "сборка файла: {system text}" when the output cannot be written (then
// `writing_failed` is set: the chunk itself may be good), Thread "Ошибка потока распаковки чанка: …" or
// "Ошибка потока сборки: …" when the work itself fails (out of memory) while unpacking or writing.
TransferResult<uint64_t> assemble_chunk_job(platform::File& output, uint64_t offset, const ChunkInput& input,
                                            std::string_view hash, uint64_t room, bool* writing_failed = nullptr);

// Assembles `output` from `chunks` for the entry of `context`. `scratch` holds each chunk's compressed
// form in turn (see chunk_scratch_path). Returns the output path.
//
// Each chunk is held in memory from the fetch (or the cache) to the write when its compressed size
// is at most kChunkMemoryLimit and the run's chunk memory has room for its buffer, else fetched into
// `scratch` (resumed across attempts) and unpacked from there; it is unpacked, checked and written
// at its place in `output` in one blocking job (on the context's unpacking lane), which also stores
// a downloaded chunk in the cache. The output stays open for the whole call. The next chunk is
// fetched while the current one is in its job (unless both need the scratch file, or the next one
// repeats the current one's content, which then comes from the cache).
//
// A candidate that fails is followed by the next one with the log line "Чанк {hash prefix}: ошибка с
// зеркала, переключаюсь на следующее…", after the bytes this chunk counted in the failed candidate are
// taken back from the run's progress (the bytes of chunks already verified stay counted); the last
// candidate's failure ends the call with its error. A chunk that fails to unpack or to match its hash
// ends the call (a copy from the cache is removed from the cache first). A chunk without `zsize` is
// fetched without a size check; its hash decides.
//
// Errors: Io "Не удалось создать {output}: …", Cancelled (checked before every chunk and candidate),
// the last candidate's download error, assemble_chunk_job's error, Thread "Ошибка потока распаковки
// чанка: …" or "Ошибка потока сборки: …" when the blocking job itself fails while unpacking or while
// writing, Io "сборка файла: …" when the finished output cannot be closed. On failure the output is
// left as far as it was assembled.
//
// `context` must stay alive until the call completes (a named variable, not a temporary).
asio::awaitable<TransferResult<std::filesystem::path>> download_from_chunks(http::HttpClient& client,
                                                                            std::vector<CasChunk> chunks,
                                                                            std::filesystem::path output,
                                                                            std::filesystem::path scratch,
                                                                            const TransferContext& context);

}  // namespace launcher
