#pragma once
// An UpdateContext for engine tests: a real runtime, a channel whose events the test reads, the
// test settings and a client that trusts the test CA.
#include <memory>
#include <string>
#include <vector>

#include "user/http/update_http_client.hpp"
#include "user/runtime/runtime.hpp"
#include "user/patcher/update_context.hpp"

namespace launcher::testing {

struct ContextFixture {
  // `game_path` becomes config.game.game_path; `source` the active update URL; `data_dir` is used for
  // APPDATA and LOCALAPPDATA (per-user folders).
  ContextFixture(std::string game_path, std::string source, std::string data_dir, std::string extra_ca_pem = {});
  ~ContextFixture();

  Runtime runtime;
  std::pair<UiEventSender, UiEventReceiver> channel = make_ui_event_channel();
  UpdateContextPtr context;

  // Every event sent so far (drains the channel into `seen`).
  const std::vector<UiEvent>& collected();
  std::vector<UiEvent> seen;
};

}  // namespace launcher::testing
