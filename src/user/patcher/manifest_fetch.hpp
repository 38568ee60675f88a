#pragma once
// The Manifest step of an update run: obtains the release's manifest from the active update source
// and verifies it before the rest of the engine sees it.
//
// A remote source is asked for its release pointer first ("game/current.json", then
// "current.json"); a pointer names a file-level manifest by location and BLAKE3 and is signed. Only
// when neither pointer location has one (or the source is a local folder) is the classic
// "manifest.json" with its detached "manifest.sig" read. Network failures are retried with back-off,
// at most five attempts per document; a status answer is never retried.
//
// Without a key (an empty key turns the signature check off) a release over plain http is refused,
// since anyone on the path could swap it; from an https server (whose certificate then vouches for
// it; the HTTP client refuses a redirect from https to http) or a local folder it is read
// unverified, with one warning log line per fetch. A configured key that is not a valid Ed25519 key refuses a remote release.
//
// Every manifest is checked before it is returned: its paths (relative_path.hpp) and its download
// locations against the source (manifest_locations.hpp). An entry without a usable digest does not
// refuse it; the per-file task gives that file up (manifest_digests.hpp).
//
// Progress and retry lines go to the window as UiEvent::Log. Every step looks at the cancel flag
// before each request and each wait (and the requests and waits watch it too) and ends with
// "Операция отменена" when it is set.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "shared/manifest.hpp"
#include "shared/result.hpp"
#include "user/patcher/update_context.hpp"

namespace launcher {

// Largest accepted body of a release pointer or a manifest signature.
inline constexpr uint64_t kSmallDocumentMaxBytes = uint64_t{64} * 1024;
// Largest accepted body of a manifest (classic or file-level).
inline constexpr uint64_t kManifestMaxBytes = uint64_t{256} * 1024 * 1024;
// Attempts per document while no response arrives.
inline constexpr unsigned kManifestFetchAttempts = 5;

// The text with which a body over `limit` bytes is refused.
std::string body_too_large_text(std::string_view url, uint64_t limit);

// One document by GET. The body of a 2xx answer; none for any other status (not retried). While no
// response arrives (connection, TLS, time-out) the request is repeated with back-off, at most five
// attempts, and then fails with "сеть недоступна: {last error}". A body that breaks off, or one over
// `max_body_bytes`, fails at once. Sends no log line.
//
// The coroutines here keep a reference to `ctx`: the caller keeps the context alive until they end.
asio::awaitable<Result<std::optional<std::string>>> http_get_body(const UpdateContext& ctx, std::string url,
                                                                  uint64_t max_body_bytes);

// The release named by the remote source's pointer, converted to the classic form; none when the
// source has no pointer (a local folder, or both pointer locations answer with a status outside
// 2xx); an error ends the whole fetch (the classic manifest is then not tried).
asio::awaitable<Result<std::optional<Manifest>>> fetch_manifest_via_pointer(const UpdateContext& ctx);

// The verified manifest of the active update source, or the error text that ends the update run.
asio::awaitable<Result<Manifest>> fetch_manifest(const UpdateContext& ctx);

}  // namespace launcher
