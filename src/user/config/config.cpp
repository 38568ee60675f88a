/*
 * Parses configuration text with the generic TOML record reader and supplies the built-in
 * configuration, using values set in code if the embedded text does not parse.
 */
#include "user/config/config.hpp"

#include "shared/embedded_files.hpp"

namespace launcher {

const std::string_view& DEFAULT_CONFIG_TEXT = embedded::default_config_text;

Result<Config> parse_config(std::string_view text) { return record::read_toml<Config>(text); }

Config default_config() {
  if (auto parsed = parse_config(DEFAULT_CONFIG_TEXT)) return std::move(parsed).value();
  // Members not set below, such as mirrors and proxy, stay empty.
  Config c;
  c.updater.version = "1.0.0";
  c.server.update_server_url = "https://cdn.korvex.example/launcher-test";
  c.game.game_path = ".";
  c.game.check_on_start = true;
  c.game.auto_start_game = false;
  c.game.game_exe = "system/qv.exe";
  c.network.connect_timeout_sec = 15;
  c.network.read_timeout_sec = 60;
  c.network.max_parallel_downloads = 4;
  return c;
}

}  // namespace launcher
