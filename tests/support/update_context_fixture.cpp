/*
 * Puts an UpdateContext together from default configuration, fixed settings and the fixture's own
 * runtime, then gives it an HTTP client. The context points into the runtime for blocking work, so
 * it must not be used after the fixture is gone. Events sent through its window reach the test by
 * way of collected().
 */
#include "support/update_context_fixture.hpp"

#include <stdexcept>

#include "support/env_map.hpp"

namespace launcher::testing {
ContextFixture::ContextFixture(std::string game_path, std::string source, std::string data_dir,
                               std::string extra_ca_pem)
    : runtime(2, 16), context(std::make_shared<UpdateContext>()) {
  auto env = env_from({{"APPDATA", data_dir + "/roaming"}, {"LOCALAPPDATA", data_dir + "/local"}, {"HOME", data_dir}});
  context->window = channel.first;
  context->config = default_config();
  context->config.game.game_path = std::move(game_path);
  context->config.network.connect_timeout_sec = 5;
  context->config.network.read_timeout_sec = 5;
  set_active_update_url(context->active_update_url, source);
  LauncherSettings settings;
  settings.language = "ru";
  context->settings = std::make_shared<SharedSettings>(settings, env);
  context->update_servers = std::make_shared<const std::vector<UpdateMirrorEntry>>();
  context->blocking = &runtime.blocking();
  context->environment = env;

  // The network settings are read from the context here, so the timeouts have to be set before
  // this line.
  http::ClientOptions options = http::update_client_options(context->config.network, [](std::string_view) {});
  options.extra_ca_pem = std::move(extra_ca_pem);
  auto client = http::make_http_client(options, runtime.blocking());
  if (!client) throw std::runtime_error("cannot build the test HTTP client: " + client.error());
  context->update_http_client = std::move(client).value();
}

// Runs while the context, channel and seen still exist, as members are destroyed after this body.
ContextFixture::~ContextFixture() { runtime.shutdown(); }

const std::vector<UiEvent>& ContextFixture::collected() {
  // Each call appends, so the result also holds the events of earlier calls.
  for (auto& e : channel.second.drain()) seen.push_back(std::move(e));
  return seen;
}

}  // namespace launcher::testing
