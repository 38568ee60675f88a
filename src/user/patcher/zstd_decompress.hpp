#pragma once
// Unpacking a zstd-compressed file (RFC 8878) into another file, streaming: neither file is held in
// memory. Frames that follow one another are unpacked one after another into the same output;
// skippable frames between them are passed over. The decoder keeps zstd's default window limit, so a
// frame that needs more than 128 MiB of window is refused instead of taking that memory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "platform/file_io.hpp"
#include "user/runtime/blocking_lane.hpp"
#include "user/patcher/temporary_bits.hpp"

#include "user/patcher/transfer_error.hpp"
#include "user/patcher/zstd_stream_decoder.hpp"

namespace launcher {

// "Ошибка создания {path}: {error}".
std::string create_failed_text(const std::filesystem::path& path, std::string_view error);
// "Ошибка распаковки Zstd: {error}".
std::string zstd_error_text(std::string_view error);

// Unpacks `input` into `output` (created, or emptied when it exists). Blocking.
//
// `max_output` bounds the plain bytes: once the output would pass it, unpacking stops with an error
// (a few compressed bytes cannot fill the disk). Without it there is no bound.
//
// Errors, by kind:
//   Io            "Ошибка открытия {input}: …", "Ошибка чтения {input}: …" (first read or seek back),
//                 create_failed_text (output), zstd_error_text of a read or write error while
//                 streaming (the last buffered write included);
//   NotZstd       "файл не является zstd ({size} байт, загрузите заново)" (fewer than 4 bytes, or no
//                 zstd frame magic; nothing is created);
//   DecoderSetup  "Ошибка инициализации Zstd декодера: {zstd error name}";
//   BadZstd       zstd_error_text of the decoder's error name, of "incomplete frame" when the input
//                 ends inside a frame, or of the size bound being passed.
// A failure while streaming leaves the output as far as it was written; removing it is the caller's.
// An output that is made gets `bits` (less the umask).
TransferStatus decompress_zstd_file(const std::filesystem::path& input, const std::filesystem::path& output,
                                    std::optional<uint64_t> max_output = std::nullopt,
                                    uint32_t bits = platform::File::kDefaultBits);

// The steps of decompress_zstd_file with the plain bytes handed to `sink` instead of a file: the same
// errors for the input and the decoding. `start`, when given, runs once the input proved to be zstd
// and the decoder is set up, before the first plain byte; its error ends the call. Blocking.
TransferStatus unpack_zstd_file(const std::filesystem::path& input, std::optional<uint64_t> max_output,
                                const std::function<TransferStatus()>& start, const ZstdStreamDecoder::Sink& sink);

// The same for zstd data held in memory: NotZstd "файл не является zstd ({size} байт, загрузите
// заново)" when it does not start with the frame magic, else the decoding's errors.
TransferStatus unpack_zstd_bytes(std::string_view input, std::optional<uint64_t> max_output,
                                 const ZstdStreamDecoder::Sink& sink);

// A shorter way for small data in memory: the plain size when every frame of `input` states its own
// (nothing otherwise), and the unpacking of exactly that many bytes into `plain` in one step, without
// stream buffers. False when that fails; unpack_zstd_bytes then names the fault.
std::optional<uint64_t> zstd_stated_plain_size(std::string_view input);
bool unpack_zstd_in_one_step(std::string_view input, char* plain, size_t size);

// The plain bytes of zstd data held in memory, at most `max_output` of them (the errors of
// unpack_zstd_bytes); in one step when the frames state their sizes.
TransferStatus unpack_zstd_to_string(std::string_view input, uint64_t max_output, std::string& plain);

// decompress_zstd_file for zstd data held in memory (a small body that never went to disk): the same
// errors, NotZstd as unpack_zstd_bytes says; `output` is made only once the data proved to be zstd.
TransferStatus decompress_zstd_bytes(std::string_view input, const std::filesystem::path& output,
                                     std::optional<uint64_t> max_output = std::nullopt,
                                     uint32_t bits = platform::File::kDefaultBits);

// The step of unpack_job on the calling thread, for a caller already on the pool in a job of its
// own: `unpack`, then `then` after a success unless `stop` is requested. A throw of either is
// Thread "Ошибка потока распаковки: {failure}".
TransferStatus run_unpack(const std::function<TransferStatus()>& unpack, const std::function<void()>& then,
                          const std::stop_token& stop);

// Runs `unpack` on a lane of the blocking pool. When that blocking task itself fails, the error is Thread
// "Ошибка потока распаковки: {failure}". `then`, when given, runs on the same thread right after a
// successful unpack, unless the awaiting coroutine was cancelled meanwhile; it must not throw. An
// unpack whose coroutine was cancelled before it began does not run at all.
asio::awaitable<TransferStatus> unpack_job(BlockingLane& lane, std::function<TransferStatus()> unpack,
                                           std::function<void()> then = {});

// decompress_zstd_file run on a lane of the blocking pool. When that blocking task itself fails, the error is
// Thread "Ошибка потока распаковки: {failure}". `then`, when given, runs on the same thread right
// after a successful unpack (the next blocking step of the caller, without a second trip to the pool),
// unless the awaiting coroutine was cancelled meanwhile (its caller may have gone on without it); it
// must not throw. `bits`, when given, are the bits `plain` is made with (looked up in the job).
asio::awaitable<TransferStatus> decompress_file_job(BlockingLane& lane, std::filesystem::path compressed,
                                                    std::filesystem::path plain,
                                                    std::optional<uint64_t> max_output = std::nullopt,
                                                    std::function<void()> then = {},
                                                    std::shared_ptr<const TemporaryBits> bits = {});

// decompress_file_job for zstd data held in memory (decompress_zstd_bytes).
asio::awaitable<TransferStatus> decompress_bytes_job(BlockingLane& lane, std::string compressed,
                                                     std::filesystem::path plain,
                                                     std::optional<uint64_t> max_output = std::nullopt,
                                                     std::function<void()> then = {},
                                                     std::shared_ptr<const TemporaryBits> bits = {});

}  // namespace launcher
