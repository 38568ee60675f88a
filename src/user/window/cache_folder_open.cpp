#include "user/window/cache_folder_open.hpp"

#include <system_error>

#include "shared/os_error.hpp"
#include "user/i18n/translation.hpp"
#include "user/settings/per_user_paths.hpp"

namespace launcher {

Status show_cache_folder(std::string_view language, const platform::EnvLookup& env,
                         const std::filesystem::path& opener) {
  auto file = file_state_cache_path(env);
  if (!file || !file->has_parent_path()) return make_error(tr(language, "launcherOpenCacheFolderNoPath"));
  // Handed over as an absolute path, so the opener can never read it as one of its options.
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(file->parent_path(), ec);
  if (ec) return make_error(os_error_text(ec));
  std::filesystem::create_directories(folder, ec);
  if (ec) return make_error(os_error_text(ec));
  return platform::open_with_shell(folder.string(), opener);
}

}  // namespace launcher
