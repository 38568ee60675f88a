#include "user/patcher/file_update_task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "platform/executable_replace.hpp"
#include "platform/file_install.hpp"
#include "platform/file_io.hpp"
#include "platform/file_metadata.hpp"
#include "platform/write_refusal.hpp"
#include "shared/os_error.hpp"
#include "shared/blake3_digest.hpp"
#include "shared/digest_text.hpp"
#include "shared/manifest_digests.hpp"
#include "shared/unicode_trim.hpp"
#include "user/runtime/blocking_call.hpp"
#include "user/patcher/chunk_download.hpp"
#include "user/patcher/download_temp_names.hpp"
#include "user/patcher/manifest_locations.hpp"
#include "user/patcher/relative_path.hpp"
#include "user/patcher/resumable_download.hpp"
#include "user/patcher/run_folders.hpp"
#include "user/patcher/server_urls.hpp"
#include "user/patcher/update_source.hpp"
#include "user/patcher/zstd_decompress.hpp"
#include "shared/sha256_file.hpp"
#include "user/i18n/translation.hpp"
#include "user/runtime/exception_text.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {
namespace {

// The text of a failure that is no standard exception.
constexpr std::string_view kOtherThrow = "non-standard exception";

namespace fs = std::filesystem;

// The width of a lane that bounds nothing.
constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

// True when the task's own coroutine was cancelled through its cancellation slot (the queue aborts
// its tasks that way); the task then ends at once and its result is not looked at.
asio::awaitable<bool> aborted() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

FileTaskResult done(std::string path) { return FileTaskResult{FileTaskResult::Done{std::move(path)}}; }
FileTaskResult failed(FileEntry entry, std::string error) {
  return FileTaskResult{FileTaskResult::Failed{std::move(entry), std::move(error)}};
}
FileTaskResult fatal(std::string error) { return FileTaskResult{FileTaskResult::Fatal{std::move(error)}}; }

// Where the fetch left the content of one attempt.
enum class Fetched {
  Plain,       // the final content, in the plain temporary file
  Compressed,  // zstd data, in the compressed temporary file
};

// The copy of one file from a local update folder into a temporary file. The bytes go straight into
// the run's count (a failed local attempt's bytes are not taken back).
TransferStatus copy_local_file(const fs::path& source, const fs::path& destination, const TransferContext& context,
                               const std::stop_token& stop) {
  const FileEntry& entry = *context.entry;
  if (Status regular = check_local_source_file(source); !regular.ok()) {
    return transfer_error(TransferErrorKind::Io,
                          fmt::format("Ошибка чтения локального файла {}: {}", source.native(), regular.error()));
  }
  auto in = platform::File::open(source, platform::File::Mode::Read);
  if (!in) {
    return transfer_error(TransferErrorKind::Io,
                          fmt::format("Ошибка чтения локального файла {}: {}", source.native(), in.error()));
  }
  auto out = platform::File::open(destination, platform::File::Mode::CreateTruncate, context.new_file_bits());
  if (!out) return write_failure(out);

  std::string buffer(kLocalCopyBufferSize, '\0');
  uint64_t copied = 0;
  TransferPace pace(context.clock);
  for (;;) {
    if (context.cancelled() || stop.stop_requested()) return cancelled_transfer();
    auto n = in->read(buffer.data(), buffer.size());
    if (!n) return transfer_error(TransferErrorKind::Io, n.error());
    if (*n == 0) break;
    if (Status written = out->write_all(std::string_view(buffer.data(), *n)); !written.ok()) {
      return write_failure(written);
    }
    copied += *n;
    context.progress->add_downloaded(*n);
    if (pace.report_due()) report_download_progress(context, copied, entry.size, pace.speed(copied));
  }
  report_download_progress(context, entry.size, entry.size, 0);
  // Forced to disk before it is verified: a copy the system cannot keep fails this attempt (and is
  // tried again) instead of failing the install after the digest has passed. (Its install round's
  // flush then finds nothing left to write.)
  if (Status synced = out->sync(); !synced.ok()) return write_failure(synced);
  if (Status closed = out->close(); !closed.ok()) return write_failure(closed);
  return {};
}

// The blocking part of finding a local source file: the entry's file in the folder, and for a
// compressed entry its ".zst" sibling when the folder holds one.
struct LocalSource {
  fs::path file;
  bool zstd = false;
};

TransferResult<LocalSource> find_local_source(const std::string& folder, const std::string& base_url,
                                              const FileEntry& entry) {
  auto resolved = local_entry_source_path(folder, base_url, entry);
  if (!resolved) return transfer_error(TransferErrorKind::Io, resolved.error());
  LocalSource source{fs::path(*resolved), false};
  if (entry.compressed && source.file.extension() != ".zst") {
    fs::path candidate(with_zst_suffix(source.file.native()));
    auto exists = platform::path_exists(candidate);
    if (exists && *exists) source.file = std::move(candidate);
  }
  source.zstd = entry.compressed && source.file.extension() == ".zst";
  return source;
}

// Which file stands at `path` now; looked at before the file is hashed, so a write during or after
// the hashing leaves the install round another identity at the name.
std::optional<platform::FileIdentity> identity_of(const fs::path& path) {
  auto metadata = platform::read_file_metadata(path);
  if (!metadata) return std::nullopt;
  return platform::file_identity(*metadata);
}

Result<std::string> hash_file(const fs::path& path, DigestKind kind) {
  return kind == DigestKind::Blake3 ? blake3_file_hex(path) : sha256_file_hex(path);
}

Result<std::string> hash_bytes(std::string_view bytes, DigestKind kind) {
  if (kind == DigestKind::Blake3) return blake3_hex(bytes);
  return sha256_bytes_hex(bytes);
}

// A plain file up to this size, from a compressed body held in memory, is unpacked, hashed and
// looked at in memory and written in one go, not read back (a worker holds at most this and its
// body's buffer).
constexpr uint64_t kPlainInMemoryLimit = kDownloadWriteBufferSize;

// The end of the run when the disk refuses the file for good: the file, why in the player's words,
// and the system's text.
std::string refused_write_text(const fs::path& target, platform::WriteRefusal refusal, int os_code) {
  std::string_view why;
  switch (refusal) {
    case platform::WriteRefusal::NoSpace:
      why = "на диске с папкой игры нет свободного места";
      break;
    case platform::WriteRefusal::ReadOnly:
      why = "папка игры доступна только для чтения";
      break;
    case platform::WriteRefusal::NoPermission:
      why = "нет прав на запись в папку игры";
      break;
  }
  return fmt::format("Не удалось записать файл {}: {} ({})", target.native(), why, os_error_text(os_code));
}

// The first bytes of a file (fewer when it is shorter; none when it cannot be read).
std::string first_bytes_of(const fs::path& path, size_t count) {
  auto file = platform::File::open(path, platform::File::Mode::Read);
  if (!file) return {};
  std::string bytes(count, '\0');
  auto n = file->read(bytes.data(), bytes.size());
  bytes.resize(n ? *n : 0);
  return bytes;
}

// What the install of a verified file needs to know, looked up on the same trip to the pool as its
// digest. A step that throws counts as an error of its step, with the step's text.
struct Prepared {
  bool running = false;  // the target is the running launcher's own file
  std::optional<Result<bool>> exists;
  std::exception_ptr exists_failure;
  Result<platform::ModeTaken> mode = platform::ModeTaken{};
  std::exception_ptr mode_failure;
};

class FileUpdate {
 public:
  explicit FileUpdate(FileTask task)
      : task_(std::move(task)),
        run_(*task_.run),
        job_(*run_.job),
        pool_(*job_.blocking),
        transfers_(run_.transfers ? run_.transfers : BlockingLane::make(pool_, kUnbounded)),
        unpacking_(run_.unpacking ? run_.unpacking : BlockingLane::make(pool_, kUnbounded)),
        entry_(std::make_shared<const FileEntry>(task_.entry)) {}

  asio::awaitable<FileTaskResult> run();

 private:
  asio::awaitable<TransferResult<Fetched>> fetch(const TransferContext& context);
  asio::awaitable<TransferResult<Fetched>> fetch_local(const std::string& folder, const TransferContext& context);
  asio::awaitable<TransferStatus> unpack(const TransferContext& context);
  // The error of the target's folder that could not be made.
  asio::awaitable<std::error_code> make_folder();
  Prepared prepare_install(std::optional<std::string_view> head = std::nullopt) const;
  void hash_and_prepare(DigestKind kind, std::optional<std::string_view> content = std::nullopt);
  TransferStatus write_plain(std::string_view body, std::string& plain);
  void unpack_with_transfer(std::string& body, DigestKind kind, const std::stop_token& stop);
  asio::awaitable<std::optional<FileTaskResult>> install(Prepared prepared);
  void download_finished();
  asio::awaitable<void> download_again();
  asio::awaitable<void> remove_temporaries();
  void log(std::string text) const { job_.send(UiEvent::Log{std::move(text)}); }

  FileTask task_;
  const FileTaskRun& run_;
  const UpdateContext& job_;
  asio::thread_pool& pool_;
  const std::shared_ptr<BlockingLane> transfers_;
  const std::shared_ptr<BlockingLane> unpacking_;
  std::shared_ptr<const FileEntry> entry_;
  std::string source_text_;
  fs::path target_;
  fs::path plain_temp_;
  fs::path compressed_temp_;
  // The plain location of a compressed file on a remote source, used when its ".zst" form is bad.
  std::optional<std::string> fallback_url_;
  // The digest of the plain temporary file, when the unpacking already computed it (or the failure
  // of that hashing).
  std::optional<Result<std::string>> digest_;
  std::exception_ptr digest_failure_;
  // The file whose digest was taken: only that file is renamed onto the target.
  std::optional<platform::FileIdentity> written_;
  // The install's look-ups, taken with the digest.
  Prepared prepared_;
  // The compressed temporary file was removed after its unpacking (or never made).
  bool compressed_removed_ = false;
  // A small compressed body kept in memory: it has no compressed temporary file.
  std::optional<std::string> compressed_body_;
  // The unpacking of such a body, done in its transfer's job (write_plain, then hash_and_prepare).
  std::optional<TransferStatus> unpacked_with_transfer_;
  // The plain temporary file, made while the transfer waited for the server's answer.
  platform::File plain_out_;
  // The bits the task's temporary files are made with: those the file is to have at its target.
  std::shared_ptr<const TemporaryBits> bits_;
  bool download_finished_ = false;
};

void FileUpdate::download_finished() {
  if (std::exchange(download_finished_, true) || !task_.download_finished) return;
  task_.download_finished();
}

asio::awaitable<void> FileUpdate::download_again() {
  if (!std::exchange(download_finished_, false) || !task_.download_again) co_return;
  co_await task_.download_again();
}

asio::awaitable<void> FileUpdate::remove_temporaries() {
  std::vector<fs::path> paths{compressed_temp_, plain_temp_};
  // A chunked entry with one temporary name keeps its chunks' compressed forms in a scratch file
  // of their own (chunk_scratch_path), which a failed or cancelled attempt may leave behind.
  if (!entry_->cas_chunks.empty()) {
    fs::path scratch = chunk_scratch_path(plain_temp_, compressed_temp_);
    if (scratch != compressed_temp_) paths.push_back(std::move(scratch));
  }
  co_await remove_files_quietly(pool_, std::move(paths));
}

asio::awaitable<TransferStatus> FileUpdate::unpack(const TransferContext& context) {
  const FileEntry& entry = *entry_;
  // The plain file must have the entry's size; a few compressed bytes cannot fill the disk.
  const std::optional<uint64_t> bound = entry.size;
  // Once unpacked, on the same trip to the pool: the compressed copy goes and the result is hashed
  // for the verification.
  const DigestKind kind = expected_digest(entry).kind;
  TransferStatus unpacked;
  plain_out_ = platform::File();  // made for a body that its transfer's job did not unpack after all
  if (unpacked_with_transfer_) {
    compressed_removed_ = true;
    compressed_body_.reset();
    unpacked = std::move(*unpacked_with_transfer_);
    unpacked_with_transfer_.reset();
  } else if (compressed_body_) {
    auto then = [&] { hash_and_prepare(kind); };
    compressed_removed_ = true;
    std::string body = std::move(*compressed_body_);
    compressed_body_.reset();
    unpacked = co_await decompress_bytes_job(*unpacking_, std::move(body), plain_temp_, bound, then, bits_);
  } else {
    auto then = [&] {
      compressed_removed_ = platform::remove_file(compressed_temp_).ok();
      hash_and_prepare(kind);
    };
    unpacked = co_await decompress_file_job(*unpacking_, compressed_temp_, plain_temp_, bound, then, bits_);
  }
  if (unpacked.ok()) co_return TransferStatus{};
  const TransferError& error = unpacked.error();
  if (!error.bad_compressed_copy()) co_return std::move(unpacked).error();

  log(fmt::format("Файл «{}» на CDN не является валидным zstd ({}), пробуем версию без .zst…", entry.path,
                  error.text));
  co_await remove_temporaries();
  if (!fallback_url_) {
    co_return transfer_error(error.kind,
                             fmt::format("файл «{}» не является валидным zstd: {}", entry.path, error.text));
  }
  http::HttpClient& client = *run_.client;
  std::string url = *fallback_url_;
  fs::path plain = plain_temp_;
  const ExpectedSize expected(entry.size);
  written_.reset();
  co_await download_again();
  TransferStatus got = co_await download_to_file(client, std::move(url), std::move(plain), expected, false, context);
  if (got.ok()) download_finished();
  co_return got;
}

asio::awaitable<TransferResult<Fetched>> FileUpdate::fetch_local(const std::string& folder,
                                                                 const TransferContext& context) {
  const FileEntry& entry = *entry_;
  const std::string& base_url = task_.manifest_base_url;
  TransferResult<LocalSource> source =
      co_await run_blocking(pool_, [&] { return find_local_source(folder, base_url, entry); });
  if (!source.ok()) co_return std::move(source).error();
  const bool zstd = source.value().zstd;
  const fs::path& from = source.value().file;
  const fs::path& to = zstd ? compressed_temp_ : plain_temp_;
  TransferStatus copied =
      co_await run_blocking(*transfers_, [&](std::stop_token stop) { return copy_local_file(from, to, context, stop); });
  if (!copied.ok()) co_return std::move(copied).error();
  co_return zstd ? Fetched::Compressed : Fetched::Plain;
}

asio::awaitable<TransferResult<Fetched>> FileUpdate::fetch(const TransferContext& context) {
  const FileEntry& entry = *entry_;
  http::HttpClient& client = *run_.client;

  if (!entry.cas_chunks.empty()) {
    std::vector<CasChunk> chunks = entry.cas_chunks;
    fs::path output = plain_temp_;
    fs::path scratch = compressed_temp_;
    TransferResult<fs::path> assembled =
        co_await download_from_chunks(client, std::move(chunks), std::move(output), std::move(scratch), context);
    if (!assembled.ok()) co_return std::move(assembled).error();
    co_return Fetched::Plain;
  }

  auto source = parse_update_source(source_text_);
  if (!source) co_return transfer_error(TransferErrorKind::Io, source.error());
  if (source->is_local()) co_return co_await fetch_local(source->local().folder, context);

  const std::string url = entry_download_url(source->remote().base, task_.manifest_base_url, entry);
  if (!entry.compressed) {
    std::string plain_url = url;
    fs::path plain = plain_temp_;
    const ExpectedSize expected(entry.size);
    TransferStatus got =
        co_await download_to_file(client, std::move(plain_url), std::move(plain), expected, false, context);
    if (!got.ok()) co_return std::move(got).error();
    co_return Fetched::Plain;
  }

  fallback_url_ = url;
  std::string zst_url = with_zst_suffix(url);
  fs::path compressed = compressed_temp_;
  const ExpectedSize zst_expected = compressed_download_size(entry);
  // A small file is written in one go from its body in memory: its temporary file is made while the
  // server answers, and the body is unpacked, hashed and looked at in the transfer's own job. Only
  // where nothing stands at its name: a plain form that an earlier attempt began is continued if the
  // compressed form is missing again.
  TransferSideWork side;
  if (entry.size <= kPlainInMemoryLimit) {
    side.while_waiting = [this] {
      auto opened = platform::File::open(plain_temp_, platform::File::Mode::CreateNew, bits_->get());
      if (opened) plain_out_ = std::move(opened).value();  // else write_plain makes it, or says why not
    };
    const DigestKind kind = expected_digest(entry).kind;
    side.with_body = [this, kind](std::string& body, const std::stop_token& stop) {
      unpack_with_transfer(body, kind, stop);
    };
  }
  TransferResult<std::optional<std::string>> got = co_await download_to_file_or_memory(
      client, std::move(zst_url), std::move(compressed), zst_expected, true, context, std::move(side));
  if (got.ok()) {
    // A body that its transfer's job unpacked is done with.
    if (!unpacked_with_transfer_) compressed_body_ = std::move(got).value();
    co_return Fetched::Compressed;
  }
  if (plain_out_.is_open()) {
    // Made empty while the server answered, for nothing: the name is left as it was before the
    // attempt. Not by an aborted task: the next run may use the name already.
    plain_out_ = platform::File();
    if (!co_await aborted()) co_await run_blocking(pool_, [&] { (void)platform::remove_file(plain_temp_); });
  }
  if (!got.error().not_found()) co_return std::move(got).error();

  log(fmt::format("Сжатый файл не найден, используем обычный: {}", entry.path));
  std::string plain_url = url;
  fs::path plain = plain_temp_;
  const ExpectedSize expected(entry.size);
  TransferStatus plain_got =
      co_await download_to_file(client, std::move(plain_url), std::move(plain), expected, false, context);
  if (!plain_got.ok()) co_return std::move(plain_got).error();
  co_return Fetched::Plain;
}

asio::awaitable<std::error_code> FileUpdate::make_folder() {
  if (!target_.has_parent_path()) co_return std::error_code{};
  const fs::path folder = target_.parent_path();
  RunFolders& folders = *run_.folders;
  if (folders.known(folder)) co_return std::error_code{};
  InstallRounds* rounds = run_.install_rounds.get();
  co_return co_await run_blocking(pool_, [&] { return folders.make(folder, rounds); });
}

// Blocking: whether the target is the running launcher, else whether it exists and the bits the
// file is to have there (the old file's, or fixed ones for a new file, after its first bytes: `head`,
// or read from the file).
Prepared FileUpdate::prepare_install(std::optional<std::string_view> head_bytes) const {
  const fs::path& result = plain_temp_;
  const fs::path& target = target_;
  const InstallSteps& steps = run_.install_steps;
  Prepared out;
  // One look at the target answers all three: is it the running launcher, does it exist, its bits.
  std::optional<platform::InstallTarget> looked;
  try {
    auto look = steps.look_at_target ? steps.look_at_target(target) : platform::look_at_install_target(target);
    if (look) looked = *look;
    out.exists.emplace(look ? Result<bool>(looked.has_value()) : Result<bool>(std::move(look).take_error()));
  } catch (...) {
    out.exists_failure = std::current_exception();
  }
  try {
    out.running = looked && platform::is_running_executable(target, looked->device, looked->inode);
  } catch (...) {
    out.running = false;
  }
  if (out.running || out.exists_failure || !out.exists->ok()) return out;
  try {
    uint32_t mode = platform::kNewFileMode;
    if (!out.exists->value()) {
      const std::string head = head_bytes ? std::string(head_bytes->substr(0, 4)) : first_bytes_of(result, 4);
      auto game_client = game_file_path(run_.game_folder, job_.config.game.game_exe);
      if (new_file_is_executable(target, game_client ? *game_client : fs::path(), head)) {
        mode = platform::kNewExecutableMode;
      }
    }
    out.mode = steps.take_install_mode ? steps.take_install_mode(result, target, mode)
                                       : platform::take_install_mode(result, looked, mode);
  } catch (...) {
    out.mode_failure = std::current_exception();
  }
  return out;
}

// Blocking: the plain content of a small compressed body into `plain` and the plain temporary file
// (the one made while the transfer waited, when there is one).
TransferStatus FileUpdate::write_plain(std::string_view body, std::string& plain) {
  platform::File out = std::move(plain_out_);
  if (TransferStatus unpacked = unpack_zstd_to_string(body, entry_->size, plain); !unpacked.ok()) return unpacked;
  if (!out.is_open()) {
    auto opened = platform::File::open(plain_temp_, platform::File::Mode::CreateTruncate, bits_->get());
    if (!opened) return write_failure(create_failed_text(plain_temp_, opened.error()), opened);
    out = std::move(opened).value();
  }
  if (Status written = out.write_all(plain); !written.ok()) {
    return write_failure(zstd_error_text(written.error()), written);
  }
  // The file that holds these bytes, from its own handle: no second look by name.
  if (auto metadata = out.metadata()) written_ = platform::file_identity(*metadata);
  if (Status closed = out.close(); !closed.ok()) {
    return write_failure(zstd_error_text(closed.error()), closed);
  }
  return {};
}

// Blocking, in the transfer's job: a small body unpacked, written, hashed and looked at, as the
// unpack job would.
void FileUpdate::unpack_with_transfer(std::string& body, DigestKind kind, const std::stop_token& stop) {
  std::string plain;
  unpacked_with_transfer_ =
      run_unpack([&] { return write_plain(body, plain); }, [&] { hash_and_prepare(kind, plain); }, stop);
}

// Blocking: the identity and digest of the plain temporary file (of `content`, its bytes, when they
// are in memory), then the install's look-ups.
void FileUpdate::hash_and_prepare(DigestKind kind, std::optional<std::string_view> content) {
  try {
    if (!written_) written_ = identity_of(plain_temp_);
    digest_.emplace(content ? hash_bytes(*content, kind) : hash_file(plain_temp_, kind));
  } catch (...) {
    digest_failure_ = std::current_exception();
    return;
  }
  if (digest_->ok()) prepared_ = prepare_install(content);
}

// Puts the verified plain temporary file in place of the target: the running launcher through the
// replacement facility, any other file in the run's next install round. A result when the task ends
// with a fatal error; nothing when the file is in place.
asio::awaitable<std::optional<FileTaskResult>> FileUpdate::install(Prepared prepared) {
  const fs::path& result = plain_temp_;
  const fs::path& target = target_;

  if (prepared.running) {
    std::exception_ptr failure;
    Status replaced;
    try {
      replaced = co_await run_blocking(pool_, [&] {
        auto s = platform::replace_running_executable(result);
        if (!s.ok()) {
          return Status(make_error(fmt::format("Ошибка самообновления запущенного Launcher.exe ({} -> {}): {}",
                                               result.native(), target.native(), s.error())));
        }
        if (!s->folder_flushed.ok()) {
          logging::warn(logging::kLauncher, "Папка {} не сброшена на диск после замены лаунчера: {}",
                        target.parent_path().native(), s->folder_flushed.error());
        }
        (void)platform::remove_file(result);
        return Status{};
      });
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (co_await aborted()) std::rethrow_exception(failure);
      co_return fatal(fmt::format("Ошибка потока самообновления Launcher.exe: {}",
                                  exception_text(failure, kOtherThrow)));
    }
    if (!replaced.ok()) co_return fatal(replaced.error());
    co_return std::nullopt;
  }

  if (prepared.exists_failure) {
    co_return fatal(fmt::format("Ошибка проверки существования {}: {}", target.native(),
                                exception_text(prepared.exists_failure, kOtherThrow)));
  }
  if (!prepared.exists->ok()) {
    co_return fatal(fmt::format("Ошибка проверки существования {}: {}", target.native(), prepared.exists->error()));
  }
  auto replace_failed = [&](std::string_view error) {
    return fatal(fmt::format("Ошибка замены файла {} -> {}: {}", result.native(), target.native(), error));
  };
  if (prepared.mode_failure) co_return replace_failed(exception_text(prepared.mode_failure, kOtherThrow));
  if (!prepared.mode.ok()) co_return replace_failed(prepared.mode.error());
  if (prepared.mode->not_kept && !run_.mode_not_kept_warned->exchange(true)) {
    logging::warn(logging::kLauncher,
                  "Файловая система не хранит права доступа: {} и другие файлы этой загрузки установлены с "
                  "правами, которые она даёт ({})",
                  target.native(), *prepared.mode->not_kept);
  }

  // Flushed, renamed and its folder flushed, together with the other files of its round; a compressed
  // entry's compressed temporary file is removed once the file is in place.
  std::vector<fs::path> leftovers;
  if (entry_->compressed && !compressed_removed_) leftovers.push_back(compressed_temp_);
  InstallRequest request{result, target, written_, std::move(leftovers), prepared.mode->opened};
  InstallOutcome outcome = co_await run_.install_rounds->install(std::move(request));
  if (outcome.status.ok()) co_return std::nullopt;
  if (auto refusal = platform::write_refusal(outcome.status.error_code())) {
    co_return fatal(refused_write_text(target, *refusal, outcome.status.error_code()));
  }
  co_return replace_failed(outcome.status.error());
}

asio::awaitable<FileTaskResult> FileUpdate::run() {
  const FileEntry& entry = *entry_;
  job_.send(UiEvent::FileStarted{entry.path, run_.source_label});
  source_text_ = get_active_update_url(job_.active_update_url);

  auto target = game_file_path(run_.game_folder, entry.path);
  if (!target) co_return fatal(target.error());
  target_ = std::move(target).value();
  // Nothing could verify what would be fetched: the file is given up like one that never matches,
  // without fetching it.
  if (Status usable = check_entry_digests(entry); !usable.ok()) co_return failed(entry, usable.error());
  // A folder that the disk refuses for good ends the run at once; any other failure is left to the
  // file's first write, which names it.
  if (const std::error_code unmade = co_await make_folder()) {
    const int code = os_error(unmade).os_code;
    if (auto refusal = platform::write_refusal(code)) co_return fatal(refused_write_text(target_, *refusal, code));
  }
  {
    auto game_client = game_file_path(run_.game_folder, job_.config.game.game_exe);
    // What is known before the content: the target's own bits, or the game client's.
    const bool executable = new_file_is_executable(target_, game_client ? *game_client : fs::path(), {});
    bits_ = std::make_shared<const TemporaryBits>(
        target_, executable ? platform::kNewExecutableMode : platform::kNewFileMode);
  }
  plain_temp_ = temp_download_path(target_);
  compressed_temp_ = entry.compressed ? compressed_temp_download_path(target_) : plain_temp_;

  unsigned attempts = 0;
  std::string last_error;
  for (;;) {
    // Aborted by the queue, the task may have been left behind by a run that has ended (a cancel
    // does not wait for a slow disk): it removes nothing, since the next run may use the same
    // names. What it leaves is a stale partial download for the next job's clean-up.
    if (co_await aborted()) throw std::system_error(asio::error::operation_aborted);
    if (job_.cancelled()) {
      co_await remove_temporaries();
      co_return fatal(cancelled_message());
    }

    // A file that left its place after an earlier attempt's transfer waits until it has one again.
    co_await download_again();
    auto attempt_bytes = std::make_shared<std::atomic<uint64_t>>(0);
    TransferContext context{run_.progress, run_.job, entry_, attempt_bytes, run_.data_bases};
    context.transfers = transfers_;
    context.unpacking = unpacking_;
    context.chunk_memory = run_.chunk_memory;
    context.file_bits = bits_;
    if (entry.compressed) {
      job_.send(UiEvent::Status{
          tr(run_.language, "launcherDecompressingStatus", {{"server", run_.source_label}, {"path", entry.path}})});
    }

    digest_.reset();
    digest_failure_ = nullptr;
    written_.reset();
    prepared_ = Prepared{};
    compressed_removed_ = false;
    compressed_body_.reset();
    unpacked_with_transfer_.reset();
    TransferResult<Fetched> fetched = co_await fetch(context);
    // The transfer is over: the next file may download while this one is unpacked and verified.
    // A compressed body kept in memory holds the place until it is unpacked, so the bodies that
    // wait in memory for their unpacking are never more than the places.
    if (fetched.ok() && !compressed_body_) download_finished();
    TransferStatus ready;
    if (!fetched.ok()) {
      ready = std::move(fetched).error();
    } else if (fetched.value() == Fetched::Compressed) {
      ready = co_await unpack(context);
      if (ready.ok()) download_finished();
    }

    if (co_await aborted()) continue;
    if (ready.ok()) {
      // Verify the final content, which is in the plain temporary file in every case.
      const ExpectedDigest expected = expected_digest(entry);
      std::exception_ptr hash_failure = digest_failure_;
      std::optional<Result<std::string>> digest = std::move(digest_);
      if (!digest && !hash_failure) {
        try {
          co_await run_blocking(*unpacking_, [&] { hash_and_prepare(expected.kind); });
          hash_failure = digest_failure_;
          digest = std::move(digest_);
        } catch (...) {
          hash_failure = std::current_exception();
        }
      }
      if (hash_failure) {
        if (co_await aborted()) std::rethrow_exception(hash_failure);
        co_return fatal(fmt::format("Ошибка потока проверки {}: {}", entry.path,
            exception_text(hash_failure, kOtherThrow)));
      }
      if (!digest->ok()) co_return fatal(digest->error());

      if (!digest_equals(digest->value(), expected.hex)) {
        log(fmt::format("Ошибка хеша {}: повтор...", entry.path));
        co_await remove_temporaries();
        progress_sub_bytes(*run_.progress, attempt_bytes->load());
        ++attempts;
        if (attempts >= kFileTaskMaxAttempts) {
          co_return failed(entry, fmt::format("ошибка хеша (SHA256) после {} попыток", kFileTaskMaxAttempts));
        }
        co_await backoff_wait(file_retry_delay(job_.backoff, attempts), &job_.cancel_requested);
        continue;
      }

      if (std::optional<FileTaskResult> refused = co_await install(std::move(prepared_))) {
        co_return std::move(*refused);
      }
      job_.send(UiEvent::FileDone{entry.path});
      const uint32_t finished = run_.finished_files->fetch_add(1) + 1;
      job_.send(UiEvent::FilesCount{finished, run_.total_files});
      co_return done(entry.path);
    }

    // A failed attempt.
    const TransferError& error = ready.error();
    last_error = error.text;
    progress_sub_bytes(*run_.progress, attempt_bytes->load());
    // A disk that is full, read-only or not writable stays so: the run ends at once, and the files
    // already in place stay (the temporary ones go with the next job's clean-up).
    if (auto refusal = error.refusal()) co_return fatal(refused_write_text(target_, *refusal, error.os_code));
    // A transfer stopped by the player's cancel (or the queue's abort): no retry follows, so none
    // is announced; the check at the top of the loop ends the task.
    if (error.cancelled()) {
      const bool stopping = job_.cancelled() || co_await aborted();
      if (stopping) continue;
    }
    ++attempts;
    if (attempts >= kFileTaskMaxAttempts) {
      co_await remove_temporaries();
      co_return failed(entry, last_error);
    }
    const auto delay = file_retry_delay(job_.backoff, attempts);
    log(fmt::format("Ошибка {}: {}. Попытка {}/{}, повтор через {:.1f}s", entry.path, last_error, attempts,
                    kFileTaskMaxAttempts, static_cast<double>(delay.count()) / 1000.0));
    co_await backoff_wait(delay, &job_.cancel_requested);
  }
}

}  // namespace

std::chrono::milliseconds file_retry_delay(const BackoffTiming& timing, unsigned attempt) {
  return timing.delay_after(attempt, kFileTaskBackoffCap);
}

bool new_file_is_executable(const std::filesystem::path& target, const std::filesystem::path& game_client,
                            std::string_view first_bytes) {
  if (!game_client.empty() && target.lexically_normal() == game_client.lexically_normal()) return true;
  return first_bytes.starts_with("\x7F" "ELF") || first_bytes.starts_with("#!");
}

asio::awaitable<void> remove_files_quietly(asio::thread_pool& pool, std::vector<std::filesystem::path> paths) {
  co_await run_blocking(pool, [&] {
    for (const auto& path : paths) (void)platform::remove_file(path);
  });
}

asio::awaitable<FileTaskResult> update_one_file(FileTask task) {
  FileUpdate update(std::move(task));
  co_return co_await update.run();
}

}  // namespace launcher
