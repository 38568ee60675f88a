#include "user/patcher/manifest_fetch.hpp"

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "shared/blake3_digest.hpp"
#include "shared/digest_text.hpp"
#include "shared/letter_case.hpp"
#include "shared/manifest_signature.hpp"
#include "shared/manifest_v2.hpp"
#include "shared/release_pointer.hpp"
#include "shared/text_file.hpp"
#include "shared/unicode_trim.hpp"
#include "shared/utf8.hpp"
#include "user/runtime/blocking_call.hpp"
#include "user/i18n/error_chain_text.hpp"
#include "user/http/status_reason.hpp"
#include "user/patcher/manifest_locations.hpp"
#include "user/patcher/relative_path.hpp"
#include "user/patcher/retry_backoff.hpp"
#include "user/patcher/server_urls.hpp"
#include "user/patcher/source_paths.hpp"

namespace launcher {

namespace {

using BodyResult = Result<std::optional<std::string>>;

// What one GET brought back.
struct Answer {
  enum class Kind {
    Body,        // a 2xx answer with its whole body
    Status,      // an answer outside 2xx (its body is not read)
    NoResponse,  // no answer: the request could not be built or sent, connect, TLS, time-out
    BodyFailed,  // an answer whose body broke off
    TooLarge,    // a body over the limit
    Cancelled,   // the cancel flag (or the awaiting coroutine's cancellation) ended the request
  };
  Kind kind = Kind::NoResponse;
  std::string body{};
  long status = 0;
  std::string error{};  // NoResponse, BodyFailed, TooLarge
};

// One GET through the update client. A status outside 2xx comes back as an answer (its body is not
// read, so the body cap does not apply to it); a failure is a broken body when the answer's head had
// arrived, otherwise no answer at all.
asio::awaitable<Answer> get_once(const UpdateContext& ctx, const std::string& url, uint64_t max_body_bytes) {
  if (!ctx.update_http_client) co_return Answer{Answer::Kind::NoResponse, {}, 0, "HTTP-клиент обновлений не создан"};
  http::Request request(url);
  request.max_body_bytes = max_body_bytes;
  request.cancel = &ctx.cancel_requested;
  auto result = co_await ctx.update_http_client->fetch(std::move(request));
  if (result.ok()) {
    http::Response& response = result.value();
    if (!response.success()) co_return Answer{Answer::Kind::Status, {}, response.status, {}};
    co_return Answer{Answer::Kind::Body, std::move(response.body), response.status, {}};
  }
  const http::HttpError& error = result.error();
  if (error.cancelled() || ctx.cancelled()) co_return Answer{Answer::Kind::Cancelled, {}, 0, {}};
  if (error.kind == http::ErrorKind::TooLarge) {
    co_return Answer{Answer::Kind::TooLarge, {}, 0, body_too_large_text(url, max_body_bytes)};
  }
  auto kind = error.response_started ? Answer::Kind::BodyFailed : Answer::Kind::NoResponse;
  co_return Answer{kind, {}, 0, error_chain_text(error.message, error.causes)};
}

// Waits `delay` before the next attempt; false when the cancel flag was set before or during it.
asio::awaitable<bool> wait_before_retry(const UpdateContext& ctx, std::chrono::milliseconds delay) {
  if (ctx.cancelled()) co_return false;
  co_return co_await backoff_wait(delay, &ctx.cancel_requested);
}

double seconds_of(std::chrono::milliseconds delay) { return static_cast<double>(delay.count()) / 1000.0; }

// Runs `fn` on the blocking pool (hashing and parsing documents of up to 256 MiB), or right here
// when the context has no pool.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> off_the_loop(const UpdateContext& ctx, Fn& fn) {
  if (ctx.blocking == nullptr) co_return fn();
  co_return co_await run_blocking(*ctx.blocking, fn);
}

void log(const UpdateContext& ctx, std::string text) { ctx.send(UiEvent::Log{std::move(text)}); }

bool is_https(std::string_view url) { return lower_ascii(url).starts_with("https://"); }

DocumentOrigin origin_of(const UpdateSource& source) {
  if (source.is_local()) return DocumentOrigin::LocalFolder;
  return is_https(source.remote().base) ? DocumentOrigin::Https : DocumentOrigin::PlainHttp;
}

// The checks every manifest passes before it is used. An entry without a usable digest does not
// refuse the release: the per-file task gives that file up (check_entry_digests).
Status check_manifest(const Manifest& manifest, const UpdateSource& source) {
  if (auto paths = validate_manifest_paths(manifest.files); !paths) return paths;
  return validate_manifest_locations(manifest, source);
}

// The classic manifest's bytes and, when one was obtained, its signature text.
struct ClassicDocument {
  std::string bytes;
  std::optional<std::string> signature;
};

// Reads f/game/manifest.json (and, when the signature is checked, f/game/manifest.sig) once.
asio::awaitable<Result<ClassicDocument>> read_local_manifest(const UpdateContext& ctx, const std::string& folder,
                                                             SignatureCheck check) {
  std::string path = local_manifest_path(folder);
  auto read = [&] { return read_binary_file(path, kManifestMaxBytes); };
  Result<std::string> bytes = co_await off_the_loop(ctx, read);
  if (!bytes) co_return make_error(fmt::format("Ошибка чтения локального манифеста {}: {}", path, bytes.error()));
  ClassicDocument document{std::move(bytes).value(), std::nullopt};
  if (check == SignatureCheck::Verify) {
    std::string sig_path = local_manifest_signature_path(folder);
    auto read_sig = [&] { return read_text_file(sig_path, kSmallDocumentMaxBytes); };
    Result<std::string> sig = co_await off_the_loop(ctx, read_sig);
    // Missing, unreadable, not UTF-8, no regular file or over the cap: absent.
    if (sig) document.signature = std::move(sig).value();
  }
  co_return document;
}

// The classic manifest of a remote base: the "game" pair, then the root pair, each attempt over both
// pairs; an attempt is repeated with back-off only when a pair got no answer or its body broke off.
asio::awaitable<Result<std::string>> fetch_remote_manifest_bytes(const UpdateContext& ctx, const std::string& base,
                                                                 ManifestLocation& delivered) {
  const auto pairs = manifest_url_candidates(base);
  std::string last_error;
  bool last_attempt_failed = false;  // the last attempt had a pair without an answer
  std::string last_status = "нет ответа";
  for (unsigned n = 1; n <= kManifestFetchAttempts; ++n) {
    bool attempt_failed = false;
    for (const ManifestLocation& pair : pairs) {
      if (ctx.cancelled()) co_return make_error(cancelled_message());
      Answer answer = co_await get_once(ctx, pair.manifest, kManifestMaxBytes);
      switch (answer.kind) {
        case Answer::Kind::Body:
          log(ctx, pair.manifest.find("/game/manifest.json") != std::string::npos
                       ? "Манифест получен (game/manifest.json)"
                       : "Манифест получен (корень базы данных)");
          delivered = pair;
          co_return std::move(answer.body);
        case Answer::Kind::Status:
          last_status = http::status_text(answer.status);
          break;
        case Answer::Kind::NoResponse:
        case Answer::Kind::BodyFailed:
          attempt_failed = true;
          last_error = std::move(answer.error);
          break;
        case Answer::Kind::TooLarge:
          // Not worth repeating: the same server sends the same oversized document.
          co_return make_error(fmt::format("Ошибка загрузки манифеста: {} (база: {})", answer.error, base));
        case Answer::Kind::Cancelled:
          co_return make_error(cancelled_message());
      }
    }
    last_attempt_failed = attempt_failed;
    if (!attempt_failed || n == kManifestFetchAttempts) break;
    if (ctx.cancelled()) co_return make_error(cancelled_message());
    auto delay = ctx.backoff.delay_after(n);
    log(ctx, fmt::format("Не удалось получить манифест ({}). Попытка {}/{}, повтор через {:.1f}s", last_error, n,
                         kManifestFetchAttempts, seconds_of(delay)));
    if (!co_await wait_before_retry(ctx, delay)) co_return make_error(cancelled_message());
  }
  // The outcome of the last attempt decides the message: a network error of an earlier attempt
  // does not turn servers that answered "not found" into a network failure.
  if (last_attempt_failed)
    co_return make_error(fmt::format("Ошибка загрузки манифеста: {} (база: {})", last_error, base));
  co_return make_error(
      fmt::format("Манифест не найден: {} (пробовали …/game/manifest.json и …/manifest.json)", last_status));
}

// The signature beside the manifest that was delivered: absent after five attempts without an
// answer or on a status answer; the empty text when its body broke off.
asio::awaitable<Result<std::optional<std::string>>> fetch_remote_signature(const UpdateContext& ctx,
                                                                           const std::string& url) {
  using SignatureResult = Result<std::optional<std::string>>;
  for (unsigned n = 1; n <= kManifestFetchAttempts; ++n) {
    if (ctx.cancelled()) co_return make_error(cancelled_message());
    Answer answer = co_await get_once(ctx, url, kSmallDocumentMaxBytes);
    switch (answer.kind) {
      case Answer::Kind::Body:
        co_return SignatureResult(to_valid_utf8(answer.body));
      case Answer::Kind::BodyFailed:
        co_return SignatureResult(std::string());
      case Answer::Kind::Status:
        co_return SignatureResult(std::nullopt);
      case Answer::Kind::TooLarge:
        co_return make_error(answer.error);
      case Answer::Kind::Cancelled:
        co_return make_error(cancelled_message());
      case Answer::Kind::NoResponse:
        break;
    }
    if (n < kManifestFetchAttempts && !co_await wait_before_retry(ctx, ctx.backoff.delay_after(n))) {
      co_return make_error(cancelled_message());
    }
  }
  co_return SignatureResult(std::nullopt);
}

}  // namespace

std::string body_too_large_text(std::string_view url, uint64_t limit) {
  return fmt::format("Ответ сервера слишком большой: {} — больше {} байт, документ не принят", url, limit);
}

asio::awaitable<Result<std::optional<std::string>>> http_get_body(const UpdateContext& ctx, std::string url,
                                                                  uint64_t max_body_bytes) {
  std::string last_error;
  for (unsigned n = 1; n <= kManifestFetchAttempts; ++n) {
    if (ctx.cancelled()) co_return make_error(cancelled_message());
    Answer answer = co_await get_once(ctx, url, max_body_bytes);
    switch (answer.kind) {
      case Answer::Kind::Body:
        co_return BodyResult(std::move(answer.body));
      case Answer::Kind::Status:
        co_return BodyResult(std::nullopt);
      case Answer::Kind::BodyFailed:
      case Answer::Kind::TooLarge:
        co_return make_error(std::move(answer.error));
      case Answer::Kind::Cancelled:
        co_return make_error(cancelled_message());
      case Answer::Kind::NoResponse:
        last_error = std::move(answer.error);
        break;
    }
    if (n < kManifestFetchAttempts && !co_await wait_before_retry(ctx, ctx.backoff.delay_after(n))) {
      co_return make_error(cancelled_message());
    }
  }
  co_return make_error("сеть недоступна: " + last_error);
}

asio::awaitable<Result<std::optional<Manifest>>> fetch_manifest_via_pointer(const UpdateContext& ctx) {
  using PointerResult = Result<std::optional<Manifest>>;
  auto source = parse_update_source(get_active_update_url(ctx.active_update_url));
  if (!source) co_return std::move(source).take_error();
  if (source->is_local()) co_return PointerResult(std::nullopt);  // a local source has no pointer
  const std::string base(strip_trailing_slashes(source->remote().base));

  std::optional<std::string> pointer_body;
  for (const std::string& url : pointer_url_candidates(base)) {
    BodyResult body = co_await http_get_body(ctx, url, kSmallDocumentMaxBytes);
    if (!body) co_return std::move(body).take_error();
    if (body.value()) {
      pointer_body = std::move(*body.value());
      break;
    }
  }
  if (!pointer_body) co_return PointerResult(std::nullopt);

  auto pointer = read_release_pointer(*pointer_body);
  if (!pointer) co_return make_error("парсинг current.json: " + pointer.error());
  if (pointer->schema != kReleasePointerSchema) {
    co_return make_error(
        fmt::format("несовместимая схема указателя: {} (ожидалось {})", pointer->schema, kReleasePointerSchema));
  }

  const std::string key(trim_unicode(ctx.config.server.manifest_public_key));
  const DocumentOrigin origin = origin_of(*source);
  auto requirement = manifest_signature_requirement(key, origin);
  if (!requirement) co_return std::move(requirement).take_error();
  if (requirement.value() == SignatureCheck::Verify) {
    auto verified = verify_manifest_signature(pointer_signed_message(*pointer), pointer->sig, key);
    if (!verified) co_return std::move(verified).take_error();
    log(ctx, "Подпись указателя current.json проверена");
  } else {
    // The pointer vouches for the manifest by its digest; the pointer itself only by its server.
    log(ctx, unsigned_https_manifest_warning());
  }

  const std::string expected(trim_unicode(pointer->manifest_blake3));
  std::optional<std::string> taken;
  std::optional<std::string> last_digest;
  for (const std::string& url :
       pointer_manifest_url_candidates(base, pointer->manifest_url, pointer->manifest_blake3)) {
    BodyResult body = co_await http_get_body(ctx, url, kManifestMaxBytes);
    if (!body) co_return std::move(body).take_error();
    if (!body.value()) continue;
    std::string& bytes = *body.value();
    auto hash = [&] { return blake3_hex(bytes); };
    std::string digest = co_await off_the_loop(ctx, hash);
    last_digest = digest;
    if (digest_equals(trim_unicode(digest), expected)) {
      taken = std::move(bytes);
      break;
    }
  }
  if (!taken) {
    if (last_digest) {
      co_return make_error(fmt::format(
          "BLAKE3 манифеста не совпал с current.json: ожидался {}, на CDN — {}. Часто это кэш CDN при повторном "
          "выпуске той же версии — увеличьте номер версии или сбросьте кэш.",
          expected, *last_digest));
    }
    co_return make_error(
        fmt::format("манифест не найден по указателю current.json ({}). Проверьте выкладку game/manifests/.",
                    pointer->manifest_url));
  }

  auto parse = [&] { return read_manifest_v2(*taken); };
  Result<ManifestV2> v2 = co_await off_the_loop(ctx, parse);
  taken.reset();  // the text is not needed once read
  if (!v2) co_return make_error("парсинг манифеста v3: " + v2.error());
  if (v2->schema != kManifestV2Schema) {
    co_return make_error(fmt::format("несовместимая схема манифеста: {} (ожидалось {} — file-level, без чанков)",
                                     v2->schema, kManifestV2Schema));
  }
  Manifest manifest = convert_manifest_v2(*v2);
  if (auto checked = check_manifest(manifest, *source); !checked) co_return std::move(checked).take_error();
  log(ctx, fmt::format("Манифест v3 (file-level CAS): v{} ({} файлов)", manifest.version, manifest.files.size()));
  co_return PointerResult(std::move(manifest));
}

asio::awaitable<Result<Manifest>> fetch_manifest(const UpdateContext& ctx) {
  {
    Result<std::optional<Manifest>> via_pointer = co_await fetch_manifest_via_pointer(ctx);
    if (!via_pointer) co_return std::move(via_pointer).take_error();
    if (via_pointer.value()) co_return std::move(*via_pointer.value());
  }
  if (ctx.cancelled()) co_return make_error(cancelled_message());

  auto source = parse_update_source(get_active_update_url(ctx.active_update_url));
  if (!source) co_return std::move(source).take_error();
  const std::string key(trim_unicode(ctx.config.server.manifest_public_key));

  // Signatures fail closed over plain http; a local folder or an https server without a key is read
  // unverified, with a warning.
  const DocumentOrigin origin = origin_of(*source);
  auto requirement = manifest_signature_requirement(key, origin);
  ClassicDocument document;
  if (source->is_local()) {
    if (!requirement) co_return std::move(requirement).take_error();
    auto read = co_await read_local_manifest(ctx, source->local().folder, requirement.value());
    if (!read) co_return std::move(read).take_error();
    document = std::move(read).value();
    if (requirement.value() == SignatureCheck::Unsigned) log(ctx, unsigned_local_manifest_warning());
  } else {
    const std::string base(strip_trailing_slashes(source->remote().base));
    ManifestLocation delivered;
    auto bytes = co_await fetch_remote_manifest_bytes(ctx, base, delivered);
    if (!bytes) co_return std::move(bytes).take_error();
    document.bytes = std::move(bytes).value();
    if (!requirement) co_return std::move(requirement).take_error();
    if (requirement.value() == SignatureCheck::Unsigned) log(ctx, unsigned_https_manifest_warning());
    if (requirement.value() == SignatureCheck::Verify) {
      // Only the pair that delivered the manifest is asked for its signature.
      auto signature = co_await fetch_remote_signature(ctx, delivered.signature);
      if (!signature) co_return std::move(signature).take_error();
      document.signature = std::move(signature).value();
    }
  }

  if (requirement.value() == SignatureCheck::Verify) {
    if (!document.signature) co_return make_error("Подпись манифеста (manifest.sig) не найдена, но проверка включена");
    auto verified = verify_manifest_signature(document.bytes, *document.signature, key);
    if (!verified) co_return std::move(verified).take_error();
    log(ctx, "Подпись манифеста проверена");
  }

  auto parse = [&] { return read_manifest(document.bytes); };
  Result<Manifest> manifest = co_await off_the_loop(ctx, parse);
  std::string().swap(document.bytes);  // the text is not needed once read; a release's is megabytes
  if (!manifest) co_return make_error("Ошибка парсинга манифеста: " + manifest.error());
  if (auto checked = check_manifest(*manifest, *source); !checked) co_return std::move(checked).take_error();
  log(ctx, fmt::format("Манифест: v{} ({} файлов)", manifest->version, manifest->files.size()));
  co_return std::move(manifest).value();
}

}  // namespace launcher
