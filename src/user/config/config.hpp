/*
 * Holds the configuration as plain structs, one per section, gathered in Config. For each struct a
 * Traits specialisation at the end pairs TOML keys with members, and parse_config hands Config to
 * the generic record reader, which works from these descriptions. A new setting therefore needs
 * both a member and an entry in the matching `fields` tuple.
 */
#pragma once
// The launcher's technical configuration ("config.toml" or the built-in default).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/record_reader.hpp"
#include "shared/result.hpp"

namespace launcher {

struct UpdaterConfig {
  std::string version;

  // The defaulted comparison covers each member, so a new one is included without a change here.
  bool operator==(const UpdaterConfig&) const = default;
};

struct ServerConfig {
  std::string update_server_url;
  std::vector<std::string> mirrors;
  // The one member listed with defaulted() instead of required() in the Traits below.
  std::string manifest_public_key;

  bool operator==(const ServerConfig&) const = default;
};

struct GameConfig {
  std::string game_path;
  bool check_on_start = true;
  bool auto_start_game = false;
  std::string game_exe;

  bool operator==(const GameConfig&) const = default;
};

struct NetworkConfig {
  std::string proxy;
  // default_config() repeats 15, 60 and 4 in its fallback, so a change to these defaults belongs
  // there too.
  uint64_t connect_timeout_sec = 15;
  uint64_t read_timeout_sec = 60;
  uint64_t max_parallel_downloads = 4;
  std::string dns_override;

  bool operator==(const NetworkConfig&) const = default;
};

struct Config {
  UpdaterConfig updater;
  ServerConfig server;
  GameConfig game;
  NetworkConfig network;

  // Compares section by section through the operators of the four structs above.
  bool operator==(const Config&) const = default;
};

// The built-in "config.toml" text (a reference, so it is usable during static initialisation).
extern const std::string_view& DEFAULT_CONFIG_TEXT;

// Reads one whole TOML document as a Config; the TOML reader's error on failure.
Result<Config> parse_config(std::string_view text);

// The built-in configuration; never fails.
Config default_config();

}  // namespace launcher

namespace launcher::record {

// The specialisations stand in the header with the structs, so that code which instantiates the
// reader for these types has already seen them.
template <>
struct Traits<UpdaterConfig> {
  static constexpr std::string_view name = "struct UpdaterConfig";
  static constexpr std::string_view length = "struct UpdaterConfig with 1 element";
  static constexpr auto fields = std::make_tuple(required("version", &UpdaterConfig::version));
};

template <>
struct Traits<ServerConfig> {
  static constexpr std::string_view name = "struct ServerConfig";
  static constexpr std::string_view length = "struct ServerConfig with 3 elements";
  // The strings are the TOML keys, and each is paired with a pointer to the member it fills. The
  // count in `length` is plain text that nothing here checks against the tuple, so adding an entry
  // means changing "3 elements" by hand.
  static constexpr auto fields = std::make_tuple(required("update_server_url", &ServerConfig::update_server_url),
                                                 required("mirrors", &ServerConfig::mirrors),
                                                 defaulted("manifest_public_key", &ServerConfig::manifest_public_key));
};

template <>
struct Traits<GameConfig> {
  static constexpr std::string_view name = "struct GameConfig";
  static constexpr std::string_view length = "struct GameConfig with 4 elements";
  static constexpr auto fields = std::make_tuple(
      required("game_path", &GameConfig::game_path), required("check_on_start", &GameConfig::check_on_start),
      required("auto_start_game", &GameConfig::auto_start_game), required("game_exe", &GameConfig::game_exe));
};

template <>
struct Traits<NetworkConfig> {
  static constexpr std::string_view name = "struct NetworkConfig";
  static constexpr std::string_view length = "struct NetworkConfig with 5 elements";
  // All five keys are marked required, so the initialisers in NetworkConfig serve a Config built
  // in code.
  static constexpr auto fields = std::make_tuple(
      required("proxy", &NetworkConfig::proxy), required("connect_timeout_sec", &NetworkConfig::connect_timeout_sec),
      required("read_timeout_sec", &NetworkConfig::read_timeout_sec),
      required("max_parallel_downloads", &NetworkConfig::max_parallel_downloads),
      required("dns_override", &NetworkConfig::dns_override));
};

// The members here are records themselves, each described by its own specialisation above; a
// further section needs a struct, a specialisation and an entry in this tuple.
template <>
struct Traits<Config> {
  static constexpr std::string_view name = "struct Config";
  static constexpr std::string_view length = "struct Config with 4 elements";
  static constexpr auto fields =
      std::make_tuple(required("updater", &Config::updater), required("server", &Config::server),
                      required("game", &Config::game), required("network", &Config::network));
};

}  // namespace launcher::record
