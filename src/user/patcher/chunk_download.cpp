#include "user/patcher/chunk_download.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "platform/buffered_writer.hpp"
#include "platform/file_io.hpp"
#include "shared/blake3_digest.hpp"
#include "shared/content_address.hpp"
#include "shared/utf8.hpp"
#include "user/runtime/blocking_call.hpp"
#include "user/patcher/chunk_cache.hpp"
#include "user/patcher/resumable_download.hpp"
#include "user/patcher/zstd_decompress.hpp"

namespace launcher {

namespace {

constexpr size_t kAppendBufferSize = 8 * 1024;

std::string display(const std::filesystem::path& path) { return path.string(); }

TransferError io_error(std::string text) { return transfer_error(TransferErrorKind::Io, std::move(text)); }

std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Blocking: the output starts empty.
TransferStatus create_empty_output(const std::filesystem::path& output) {
  (void)platform::remove_file(output);
  auto file = platform::File::open(output, platform::File::Mode::CreateTruncate);
  if (!file) return io_error(fmt::format("Не удалось создать {}: {}", display(output), file.error()));
  (void)file->close();
  return {};
}

}  // namespace

std::filesystem::path chunk_scratch_path(const std::filesystem::path& output, const std::filesystem::path& scratch) {
  if (scratch.lexically_normal() != output.lexically_normal()) return scratch;
  std::filesystem::path separate = output;
  separate += ".zst";
  return separate;
}

std::filesystem::path chunk_part_path(const std::filesystem::path& scratch, size_t index) {
  std::string name = scratch.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "chunk";
  return scratch.parent_path() / std::filesystem::path(fmt::format("{}.c{}.plain", name, index));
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

TransferStatus verify_chunk_job(const std::filesystem::path& scratch, const std::filesystem::path& part,
                                std::string_view hash, std::optional<uint64_t> max_plain) {
  if (TransferStatus unpacked = decompress_zstd_file(scratch, part, max_plain); !unpacked.ok()) return unpacked;
  auto digest = blake3_file_hex(part);
  if (!digest) return io_error(digest.error());
  if (*digest != hash) {
    return transfer_error(
        TransferErrorKind::ChunkDigest,
        fmt::format("BLAKE3 чанка не совпал с именем блоба (получено {}, ожидалось {})", *digest, hash));
  }
  return {};
}

TransferResult<uint64_t> append_part_job(const std::filesystem::path& part, const std::filesystem::path& output) {
  auto in = platform::File::open(part, platform::File::Mode::Read);
  if (!in) return io_error(fmt::format("открытие {}: {}", display(part), in.error()));
  auto out = platform::File::open(output, platform::File::Mode::Append);
  if (!out) return io_error(fmt::format("дозапись {}: {}", display(output), out.error()));
  platform::BufferedWriter writer(*out, kAppendBufferSize);
  std::string buffer(kAppendBufferSize, '\0');
  uint64_t appended = 0;
  auto assembly_error = [](const std::string& text) { return io_error(fmt::format("сборка файла: {}", text)); };
  for (;;) {
    auto n = in->read(buffer.data(), buffer.size());
    if (!n) return assembly_error(n.error());
    if (*n == 0) break;
    if (Status s = writer.write(std::string_view(buffer.data(), *n)); !s.ok()) return assembly_error(s.error());
    appended += *n;
  }
  // The tail in the writer belongs to the file: a failure to write it fails the assembly.
  if (Status s = writer.flush(); !s.ok()) return assembly_error(s.error());
  if (Status s = out->close(); !s.ok()) return assembly_error(s.error());
  return appended;
}

asio::awaitable<TransferResult<std::filesystem::path>> download_from_chunks(http::HttpClient& client,
                                                                            std::vector<CasChunk> chunks,
                                                                            std::filesystem::path output,
                                                                            std::filesystem::path scratch,
                                                                            const TransferContext& context) {
  asio::thread_pool& pool = *context.job->blocking;
  const FileEntry& entry = *context.entry;
  scratch = chunk_scratch_path(output, scratch);
  static const std::vector<std::string> kNoBases;
  const std::vector<std::string>& bases = context.data_bases ? *context.data_bases : kNoBases;

  if (TransferStatus created = co_await run_blocking(pool, [&] { return create_empty_output(output); });
      !created.ok()) {
    co_return std::move(created).error();
  }

  uint64_t assembled = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const CasChunk& chunk = chunks[i];
    if (context.cancelled()) co_return cancelled_transfer();

    const std::optional<std::filesystem::path> cache = chunk_cache_file(context.job->environment, chunk.hash);
    bool from_cache = false;
    if (cache) from_cache = co_await run_blocking(pool, [&] { return take_from_chunk_cache(*cache, scratch); });
    if (from_cache && chunk.zsize) progress_add_bytes(context, *chunk.zsize);

    if (!from_cache) {
      const ExpectedSize expected =
          chunk.zsize ? ExpectedSize(*chunk.zsize) : ExpectedSize::at_most(compressed_size_ceiling(entry.size));
      const std::vector<std::string> candidates = chunk_candidate_urls(chunk, bases);
      // What the attempt had counted before this chunk: a failed candidate gives back only its own bytes.
      const uint64_t counted_before = context.attempt_bytes->load();
      for (size_t c = 0; c < candidates.size(); ++c) {
        if (context.cancelled()) co_return cancelled_transfer();
        co_await run_blocking(pool, [&] { (void)platform::remove_file(scratch); });
        TransferStatus fetched =
            co_await download_to_file(client, candidates[c], scratch, expected, entry.compressed, context);
        if (fetched.ok()) break;
        if (c + 1 == candidates.size()) co_return std::move(fetched).error();
        uint64_t counted = context.attempt_bytes->exchange(counted_before);
        if (counted > counted_before) progress_sub_bytes(*context.progress, counted - counted_before);
        context.send(UiEvent::Log{
            fmt::format("Чанк {}: ошибка с зеркала, переключаюсь на следующее…", chunk_hash_prefix(chunk.hash))});
      }
    }

    const std::filesystem::path part = chunk_part_path(scratch, i);
    const std::optional<uint64_t> room = entry.size > assembled ? entry.size - assembled : 0;
    std::exception_ptr verify_failure;
    TransferStatus verified;
    try {
      verified = co_await run_blocking(pool, [&] { return verify_chunk_job(scratch, part, chunk.hash, room); });
    } catch (...) {
      verify_failure = std::current_exception();
    }
    if (verify_failure) {
      co_return transfer_error(TransferErrorKind::Thread,
                               fmt::format("Ошибка потока распаковки чанка: {}", exception_text(verify_failure)));
    }
    if (!verified.ok()) {
      co_await run_blocking(pool, [&] {
        (void)platform::remove_file(part);
        (void)platform::remove_file(scratch);
        if (from_cache) (void)platform::remove_file(*cache);
      });
      co_return std::move(verified).error();
    }

    if (!from_cache && cache) co_await run_blocking(pool, [&] { copy_quietly_job(scratch, *cache); });

    std::exception_ptr append_failure;
    std::optional<TransferResult<uint64_t>> appended;
    try {
      appended.emplace(co_await run_blocking(pool, [&] { return append_part_job(part, output); }));
    } catch (...) {
      append_failure = std::current_exception();
    }
    if (append_failure) {
      co_return transfer_error(TransferErrorKind::Thread,
                               fmt::format("Ошибка потока сборки: {}", exception_text(append_failure)));
    }
    if (!appended->ok()) co_return std::move(*appended).error();
    assembled += appended->value();

    co_await run_blocking(pool, [&] {
      (void)platform::remove_file(part);
      (void)platform::remove_file(scratch);
    });
  }
  co_return output;
}

}  // namespace launcher
