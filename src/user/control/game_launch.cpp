/*
 * Turns the two configured path texts into a folder and a client path, checks that the client
 * exists and asks the process starter to run it. The plain start comes first; the shell is tried
 * only when the starter answers that elevation is required. Each failure returns a text for the
 * player, and a refused start or hand-over is logged as well.
 */
#include "user/control/game_launch.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "shared/unicode_trim.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {
namespace {

// A configured path text as a native path: trimmed, with '\' read as a separator too.
std::filesystem::path configured_path(std::string_view text) {
  std::string s(trim_unicode(text));
  // Makes "bin\game.exe" split into folder and file even where the native path type takes '\' for
  // an ordinary character.
  std::replace(s.begin(), s.end(), '\\', '/');
  return std::filesystem::path(s);
}

bool file_info_readable(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // Only existence counts, not the type: a folder passes too. A status that cannot be read is
  // treated like a missing file.
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

// The hand-over of a client that demands elevated rights: the shell's default action first, then
// an explicit elevation request. Fails with the text that says why the shell did not take it.
Status start_through_shell(const GameLocation& where, const platform::ProcessStarter& starter) {
  auto client = starter.full_path(where.client);
  if (!client) return make_error("Не удалось получить полный путь к клиенту: " + client.error());
  // An empty folder text means the current folder, so "." is expanded in its place.
  auto folder = starter.full_path(where.folder.empty() ? std::filesystem::path(".") : where.folder);
  if (!folder) return make_error("Не удалось получить полный путь к папке игры: " + folder.error());
  // ShellExecute signals success with a value above 32: 33 ends here, while 32 or less leads to
  // the "runas" attempt. Only the code of that second attempt reaches the error text.
  if (starter.shell_start(*client, *folder, "") > 32) return {};
  long long code = starter.shell_start(*client, *folder, "runas");
  if (code > 32) return {};
  return make_error("ShellExecute вернул код " + std::to_string(code) +
                    " (если вы отклонили запрос UAC — нажмите «Играть» ещё раз).");
}

}  // namespace

GameLocation game_location(const GameConfig& game) {
  GameLocation where;
  where.folder = configured_path(game.game_path);
  // With folder "games/x" and exe "bin\a.exe" the client becomes "games/x/bin/a.exe"; an absolute
  // exe ignores the folder, which still serves as the working folder.
  auto exe = configured_path(game.game_exe);
  where.client = exe.is_absolute() ? exe : where.folder / exe;
  return where;
}

Status launch_game(const GameConfig& game, const platform::ProcessStarter& starter) {
  const GameLocation where = game_location(game);
  const std::string client_text = where.client.string();
  // Checked before anything is logged or started, so a wrong path gets its own message instead of
  // a system start error.
  if (!file_info_readable(where.client)) return make_error("Файл игры не найден: " + client_text);

  logging::info(logging::kLauncher, "Запуск игры: {} (cwd: {})", client_text, where.folder.string());
  platform::StartResult started = starter.start(where.client, where.folder);
  switch (started.kind) {
    case platform::StartKind::Started:
      logging::info(logging::kLauncher, "Клиент запущен, pid={}", started.pid);
      return {};
    case platform::StartKind::ElevationRequired: {
      logging::info(logging::kLauncher, "Клиент требует повышения прав — запуск через ShellExecute (UAC)…");
      Status handed = start_through_shell(where, starter);
      if (handed.ok()) {
        logging::info(logging::kLauncher, "Запуск передан оболочке Windows (при необходимости появится UAC).");
        return {};
      }
      logging::error(logging::kLauncher, "ShellExecute: {}", handed.error());
      return make_error("Не удалось запустить клиент (нужно подтверждение UAC или права администратора).\n" +
                        handed.error() + "\n" + client_text);
    }
    case platform::StartKind::Failed:
      break;
  }
  logging::error(logging::kLauncher, "Не удалось запустить клиент: {}", started.error_text);
  return make_error("Не удалось запустить клиент: " + started.error_text + "\n" + client_text);
}

Status launch_game(const GameConfig& game) { return launch_game(game, platform::system_process_starter()); }

}  // namespace launcher
