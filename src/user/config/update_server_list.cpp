/*
 * Reduces a bundle's server settings to one list of distinct addresses. Named entries win
 * outright: the primary address and the plain mirrors are looked at only when no named entry
 * survives trimming. The list for manual choice is taken from that same result.
 */
#include "user/config/update_server_list.hpp"

#include "shared/unicode_trim.hpp"

namespace launcher {

std::string trim_trailing_slashes(std::string_view text) {
  std::string_view t = trim_unicode(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

std::vector<UpdateMirrorEntry> mirror_list(const LauncherBundle& bundle) {
  std::vector<UpdateMirrorEntry> out;
  auto known = [&out](const std::string& url) {
    for (const auto& e : out) {
      if (e.url == url) return true;
    }
    return false;
  };
  for (const auto& entry : bundle.update_mirrors) {
    std::string url = trim_trailing_slashes(entry.url);
    if (url.empty() || known(url)) continue;
    std::string name(trim_unicode(entry.name));
    out.push_back({name.empty() ? url : name, url});
  }
  if (!out.empty()) return out;

  if (std::string primary = trim_trailing_slashes(bundle.update_server_url); !primary.empty()) {
    out.push_back({"Primary", primary});
  }
  for (size_t i = 0; i < bundle.mirrors.size(); ++i) {
    std::string url = trim_trailing_slashes(bundle.mirrors[i]);
    if (url.empty() || known(url)) continue;
    out.push_back({"Mirror " + std::to_string(i + 1), url});
  }
  return out;
}

std::vector<std::string> allowed_update_urls(const LauncherBundle& bundle) {
  std::vector<std::string> urls;
  for (auto& entry : mirror_list(bundle)) urls.push_back(std::move(entry.url));
  return urls;
}

}  // namespace launcher
