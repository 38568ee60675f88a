#include "user/self_update/self_update_check.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/update_publication.hpp"
#include "shared/text_file.hpp"
#include "shared/unicode_trim.hpp"
#include "user/runtime/blocking_call.hpp"
#include "user/http/status_reason.hpp"
#include "user/runtime/logging.hpp"
#include "user/patcher/path_text.hpp"
#include "user/patcher/source_paths.hpp"
#include "user/patcher/update_source.hpp"

// g++ 12 takes asio's coroutine frames, allocated with aligned_alloc and released by asio's own
// matching delete, for a mismatched pair once one frame's code is inlined into another's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace launcher {
namespace {

constexpr const char* kLog = logging::kSelfUpdater;

// Where this system's version document and, when the document names no place, its launcher lie
// below a source.
const platform::UpdatePublication& publication() { return platform::update_publication(); }

// What the body handlers saw; filled on the blocking pool, read after the transfer has ended.
struct ReceivedBody {
  std::optional<http::ResponseHead> head;
  std::string body;
  bool too_large = false;
};

// Fetches and reads the version document of a remote source, logging every failure. The document
// keeps its `url` as published.
asio::awaitable<std::optional<UpdaterVersionInfo>> read_remote_document(std::shared_ptr<http::HttpClient> client,
                                                                        std::string url) {
  logging::info(kLog, "Проверка обновления: GET {}", url);

  auto received = std::make_shared<ReceivedBody>();
  http::StreamHandlers handlers(
      [received](const http::ResponseHead& head) {
        received->head = head;
        if (!head.success()) return false;
        if (head.content_length && *head.content_length > kMaxVersionDocumentBytes) {
          received->too_large = true;
          return false;
        }
        return true;
      },
      [received](std::string_view piece) {
        if (received->body.size() + piece.size() > kMaxVersionDocumentBytes) {
          received->too_large = true;
          return false;
        }
        received->body.append(piece);
        return true;
      });
  http::Request request(url);
  auto result = co_await client->stream(request, handlers);

  // No answer at all: the request failed. An answer that came: its status, then its body.
  if (!received->head) {
    logging::warn(kLog, "Проверка обновления: {} — ошибка запроса: {}", url,
                  result.ok() ? std::string("нет ответа") : result.error().text());
    co_return std::nullopt;
  }
  if (!received->head->success()) {
    logging::warn(kLog, "Проверка обновления: {} — HTTP {}", url, http::status_text(received->head->status));
    co_return std::nullopt;
  }
  if (received->too_large) {
    logging::warn(kLog, "Проверка обновления: {} — ошибка парсинга JSON: {}", url,
                  http::body_too_large_error(url, kMaxVersionDocumentBytes).text());
    co_return std::nullopt;
  }
  if (!result.ok()) {
    logging::warn(kLog, "Проверка обновления: {} — ошибка парсинга JSON: {}", url, result.error().text());
    co_return std::nullopt;
  }
  auto document = parse_updater_version_info(received->body);
  if (!document) {
    logging::warn(kLog, "Проверка обновления: {} — ошибка парсинга JSON: {}", url, document.error());
    co_return std::nullopt;
  }
  co_return std::move(document).value();
}

// What reading a local source gave: a document to weigh, nothing (a failure that only skips this
// source), or the end of the whole check (the document names a place that cannot be resolved
// within the folder).
struct LocalDocument {
  std::optional<UpdaterVersionInfo> document;
  bool ends_check = false;
};

// Reads the version document of a local source folder, logging every failure. The document's
// `url` becomes the located executable and its `source_base_url` the folder. Whether the located
// file exists is the apply's to find out.
LocalDocument read_local_document(const std::string& folder) {
  std::string path = folder;
  std::string_view rest = publication().version_document;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    append_path_name(path, rest.substr(0, slash), kNativePathStyle);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  logging::info(kLog, "Проверка обновления (локально): {}", path);

  // The name may stand for anything: the reader takes only a regular file of at most the cap, so a
  // FIFO does not hold the check (and the controller waiting for it), nor a device fill memory.
  auto text = read_text_file(path, kMaxVersionDocumentBytes);
  if (!text) {
    logging::warn(kLog, "Проверка обновления: не удалось прочитать {}: {}", path, text.error());
    return {};
  }
  auto document = parse_updater_version_info(text.value());
  if (!document) {
    logging::warn(kLog, "Проверка обновления: ошибка парсинга {}: {}", path, document.error());
    return {};
  }
  const std::string_view reference = trim_unicode(document->url);
  auto located = reference.empty() ? join_within_source(folder, publication().default_launcher)
                                   : resolve_update_file(folder, reference);
  if (!located) {
    logging::warn(kLog, "Проверка обновления: путь к апдейтеру в {} не определён, проверка прекращена: {}", path,
                  located.error());
    return {.document = std::nullopt, .ends_check = true};
  }
  UpdaterVersionInfo info = std::move(document).value();
  info.url = std::move(located).value();
  info.source_base_url = folder;
  return {.document = std::move(info), .ends_check = false};
}

}  // namespace

std::vector<std::string> self_update_sources(const ServerConfig& server) {
  std::vector<std::string> sources{server.update_server_url};
  for (const auto& mirror : server.mirrors) {
    if (std::find(sources.begin(), sources.end(), mirror) == sources.end()) sources.push_back(mirror);
  }
  return sources;
}

std::string quoted_list_text(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : texts[i]) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += "]";
  return out;
}

http::ClientOptions self_update_client_options() {
  http::ClientOptions options;
  options.total_timeout = std::chrono::seconds(10);
  return options;
}

asio::awaitable<std::optional<UpdaterVersionInfo>> check_updater_update(Config config, std::string current_version,
                                                                        UiEventSender events,
                                                                        asio::thread_pool& blocking,
                                                                        http::ClientOptions client_options) {
  logging::info(kLog, "Проверка обновления апдейтера: текущая версия {}", current_version);

  auto built = http::make_http_client(client_options, blocking);
  if (!built) co_return std::nullopt;
  std::shared_ptr<http::HttpClient> client = std::move(built).value();

  const std::vector<std::string> sources = self_update_sources(config.server);
  logging::info(kLog, "Источники для проверки обновления: {}", quoted_list_text(sources));

  std::optional<UpdaterVersionInfo> candidate;
  for (const std::string& source : sources) {
    auto classified = parse_update_source(source);
    if (!classified) {
      logging::warn(kLog, "Проверка обновления: некорректный источник '{}': {}", source, classified.error());
      continue;
    }

    std::optional<UpdaterVersionInfo> document;
    if (classified->is_remote()) {
      const std::string base = classified->remote().base;  // without trailing '/'
      const std::string url = base + "/" + publication().version_document;
      if (!base.starts_with("https://")) {
        logging::warn(kLog,
                      "Проверка обновления: {} — источник без TLS (http), обновление апдейтера с него не "
                      "предлагается",
                      url);
        continue;
      }
      document = co_await read_remote_document(client, url);
      if (!document) continue;
      logging::info(kLog, "Проверка обновления: сервер {} версия {} (текущая {})", url, document->version,
                    current_version);
      document->source_base_url = base;
    } else {
      // A local folder may be a slow network share: its files are read on the blocking pool.
      auto read_local = [folder = classified->local().folder] { return read_local_document(folder); };
      LocalDocument local = co_await run_blocking(blocking, read_local);
      // No later source is read and nothing is offered, not even an earlier source's candidate.
      if (local.ends_check) co_return std::nullopt;
      document = std::move(local.document);
      if (!document) continue;
      logging::info(kLog, "Проверка обновления (локально): версия {} (текущая {})", document->version, current_version);
    }

    if (is_newer_version(document->version, current_version)) {
      logging::info(kLog, "Найдено обновление: {} > {} (источник: {})", document->version, current_version,
                    document->source_base_url);
      if (!candidate || is_newer_version(document->version, candidate->version)) candidate = std::move(document);
    } else {
      logging::info(kLog, "Обновление не требуется: сервер {} <= текущая {}", document->version, current_version);
    }
  }

  if (candidate) {
    logging::info(kLog, "Предлагаю обновление до версии {} (sha256: {})", candidate->version, candidate->sha256);
    send_ui_event(events, UiEvent::SelfUpdateOffer{*candidate});
  } else {
    logging::info(kLog, "Обновление апдейтера не требуется (версия {} актуальна)", current_version);
  }
  co_return candidate;
}

asio::awaitable<std::optional<UpdaterVersionInfo>> check_updater_update(Config config, std::string current_version,
                                                                        UiEventSender events,
                                                                        asio::thread_pool& blocking) {
  return check_updater_update(std::move(config), std::move(current_version), std::move(events), blocking,
                              self_update_client_options());
}

}  // namespace launcher
