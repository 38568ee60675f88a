#pragma once
// Starting the game client: `game_exe` inside `game_path`, with the game folder as its working
// folder and no arguments. The launcher does not wait for the client.
#include <filesystem>

#include "platform/process_start.hpp"
#include "shared/result.hpp"
#include "user/config/config.hpp"

namespace launcher {

struct GameLocation {
  std::filesystem::path folder;  // trimmed `game_path`; relative to the current folder when relative
  std::filesystem::path client;  // the folder joined with trimmed `game_exe`; an absolute one stands alone
};

// The game folder and client path of the game section. Both '/' and '\' separate folders in the
// configured texts.
GameLocation game_location(const GameConfig& game);

// Starts the client through `starter`; log lines go to the `Launcher` target. Success means the
// client was started or handed to the shell. An error is the text to show the player (sent to the
// window as an error event by the caller): a missing client, a refused start, or a failed shell
// hand-over of a client that demands elevated rights.
Status launch_game(const GameConfig& game, const platform::ProcessStarter& starter);

// The same with the system's process starter.
Status launch_game(const GameConfig& game);

}  // namespace launcher
