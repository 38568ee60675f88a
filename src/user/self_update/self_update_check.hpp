#pragma once
// The start-up check for a newer launcher: the version document of every configured update source
// (this system's, "updater/linux-x86_64/version.json", platform/update_publication.hpp) is read in
// turn, and the newest version above the running one is offered to the window
// (UiEvent::SelfUpdateOffer). Everything that goes wrong only reaches the log (target
// Launcher::self_updater); the player sees an offer or nothing.
//
// Only documents that nobody on the way can change are offered: a remote source must be reached
// over https (a plain http source is logged and skipped without a request), or the source is a
// local folder. The document carries the digest that the apply step checks the new executable
// against, so a document read in the clear would let anyone on the path swap the launcher.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "user/config/config.hpp"
#include "user/http/http_client.hpp"
#include "user/channels/ui_event_channel.hpp"
#include "shared/updater_version.hpp"

namespace launcher {

// The largest version document read from a server; a longer body is refused (an endless body would
// otherwise fill memory until the time-out).
inline constexpr size_t kMaxVersionDocumentBytes = 1024 * 1024;

// The sources asked, in order: `update_server_url` first (also when empty), then each mirror that
// is not byte for byte equal to one already listed. No trimming or normalising.
std::vector<std::string> self_update_sources(const ServerConfig& server);

// The texts as one line: in square brackets, each in double quotes with '\' before any '\' or '"'
// inside, separated by ", ": ["https://a", "C:\\x"].
std::string quoted_list_text(const std::vector<std::string>& texts);

// The check's own client: a total time-out of 10 s per request and nothing else (the configured
// proxy and the connect and read time-outs are not applied; the environment's proxy is).
http::ClientOptions self_update_client_options();

// Asks every source in turn (never in parallel) and returns the offer it sent to `events`: the
// newest version that is newer than `current_version` (the earliest source among equal versions),
// with `source_base_url` set to the source that served it; for a local source `url` is the located
// executable's path, whether or not a file is there (the apply reports a missing one). Nothing
// when no source offers a newer version or the client cannot be built. A local source whose
// document names a place that cannot be resolved within its folder (one that climbs out with "..")
// ends the check at once: no later source is read, nothing is offered (not even an earlier
// source's candidate) and no closing line is logged.
//
// `client_options` replaces the check's own client settings (tests add their CA). Build it as a
// named variable before the co_await: g++ 12 mishandles aggregates made inside a co_await.
// The transfers run on `blocking`, which must outlive the check.
asio::awaitable<std::optional<UpdaterVersionInfo>> check_updater_update(Config config, std::string current_version,
                                                                        UiEventSender events,
                                                                        asio::thread_pool& blocking,
                                                                        http::ClientOptions client_options);

// The same with self_update_client_options().
asio::awaitable<std::optional<UpdaterVersionInfo>> check_updater_update(Config config, std::string current_version,
                                                                        UiEventSender events,
                                                                        asio::thread_pool& blocking);

}  // namespace launcher
