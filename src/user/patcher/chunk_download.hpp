#pragma once
// Assembling a file from its content-addressed chunks: each chunk is a zstd blob named by the BLAKE3
// of its plain content. The chunks are taken in list order, each from the per-user chunk cache when it
// holds a copy, else from the chunk's own URL and then from every data base of the run with fail-over;
// each is unpacked and checked against its name before it is appended, so the output always holds a
// prefix of verified chunks.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "shared/manifest.hpp"
#include "user/http/http_client.hpp"
#include "user/patcher/download_progress.hpp"
#include "user/patcher/transfer_error.hpp"

namespace launcher {

// Where the chunks' compressed forms go. The caller's scratch path, unless it is the output itself
// (an entry that is chunked but not marked compressed has one temporary name only): then the output's
// name with ".zst" appended, so a chunk never overwrites the file being assembled.
std::filesystem::path chunk_scratch_path(const std::filesystem::path& output, const std::filesystem::path& scratch);

// The plain form of chunk `index`: "{scratch file name}.c{index}.plain" beside the scratch file
// ("chunk" in place of a file name that is not valid UTF-8).
std::filesystem::path chunk_part_path(const std::filesystem::path& scratch, size_t index);

// Where a chunk can be fetched, in order and without repeats: its own `url` as written, then
// "{base without trailing '/'}/{hh}/{hash}.zst" for each data base.
std::vector<std::string> chunk_candidate_urls(const CasChunk& chunk, const std::vector<std::string>& data_bases);

// The first 12 characters of a hash (all of it when shorter), as the fail-over log line shows it.
std::string chunk_hash_prefix(std::string_view hash);

// Blocking: unpacks `scratch` into `part` (at most `max_plain` bytes) and checks that the BLAKE3 of
// `part` equals `hash`. Errors: the unpacking's (decompress_zstd_file), Io with the digest's system
// text, ChunkDigest "BLAKE3 чанка не совпал с именем блоба (получено {digest}, ожидалось {hash})".
TransferStatus verify_chunk_job(const std::filesystem::path& scratch, const std::filesystem::path& part,
                                std::string_view hash, std::optional<uint64_t> max_plain = std::nullopt);

// Blocking: appends `part` to the existing `output` through 8 KiB buffers and returns the number of
// bytes appended. Errors (Io): "открытие {part}: …", "дозапись {output}: …", "сборка файла: …" for a
// read or write failure, the last buffered write included.
TransferResult<uint64_t> append_part_job(const std::filesystem::path& part, const std::filesystem::path& output);

// Assembles `output` from `chunks` for the entry of `context`. `scratch` holds each chunk's compressed
// form in turn (see chunk_scratch_path). Returns the output path.
//
// A candidate that fails is followed by the next one with the log line "Чанк {hash prefix}: ошибка с
// зеркала, переключаюсь на следующее…", after the bytes this chunk counted in the failed candidate are
// taken back from the run's progress (the bytes of chunks already verified stay counted); the last
// candidate's failure ends the call with its error. A chunk that fails to unpack or to match its hash
// ends the call (a copy from the cache is removed from the cache first). A chunk without `zsize` is
// fetched without a size check; its hash decides.
//
// Errors: Io "Не удалось создать {output}: …", Cancelled (checked before every chunk and candidate),
// the last candidate's download error, the verification's error, Thread "Ошибка потока распаковки
// чанка: …" or "Ошибка потока сборки: …" when a blocking task itself fails, the append's error. On
// failure the output is left as far as it was assembled.
//
// `context` must stay alive until the call completes (a named variable, not a temporary).
asio::awaitable<TransferResult<std::filesystem::path>> download_from_chunks(http::HttpClient& client,
                                                                            std::vector<CasChunk> chunks,
                                                                            std::filesystem::path output,
                                                                            std::filesystem::path scratch,
                                                                            const TransferContext& context);

}  // namespace launcher
