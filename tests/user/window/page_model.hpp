#pragma once
// What the page shows after a series of patch scripts, as far as the patches of window events
// decide it: a model of the page's patch handling (the order of keys within one patch, the null
// values that leave an element alone, the two setters of the file bar, the operation log's rules).
// Two event pumps that leave equal models leave the page in the same state.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/unicode_trim.hpp"

namespace launcher::testing {

struct PageModel {
  std::string status;
  std::string file_part;
  std::vector<std::string> log;
  std::optional<double> file_bar;
  std::optional<double> total_bar;
  std::string percentage_text;
  std::string speed;
  std::string downloaded;
  std::string files_count;
  std::string files_progress_text;
  nlohmann::json active_files;  // null until a list came
  nlohmann::json hero_servers;  // null until the panel got a document
  nlohmann::json modal;         // the last modal patch
  std::optional<bool> busy;
  std::optional<std::string> mirror_active;
  std::optional<std::string> mirror_preferred;
  bool details_open = false;  // set by the test, as a click on the details toggle would
  std::string last_copied;    // the last activity line copied into the log
  size_t calls = 0;

  bool operator==(const PageModel& o) const {
    return status == o.status && file_part == o.file_part && log == o.log && file_bar == o.file_bar &&
           total_bar == o.total_bar && percentage_text == o.percentage_text && speed == o.speed &&
           downloaded == o.downloaded && files_count == o.files_count &&
           files_progress_text == o.files_progress_text && active_files == o.active_files &&
           hero_servers == o.hero_servers && modal == o.modal && busy == o.busy && mirror_active == o.mirror_active &&
           mirror_preferred == o.mirror_preferred && last_copied == o.last_copied;
  }

  // The patch objects of a script made of patch calls, one a line, each plain or wrapped in try/catch.
  static std::vector<nlohmann::json> split_calls(std::string_view script) {
    constexpr std::string_view kCall = "window.LauncherUI.applyPatch(";
    std::vector<nlohmann::json> out;
    size_t start = 0;
    while (start <= script.size()) {
      size_t end = script.find('\n', start);
      if (end == std::string_view::npos) end = script.size();
      std::string_view line = script.substr(start, end - start);
      if (line.starts_with("try{") && line.ends_with("}catch(e){}")) line = line.substr(4, line.size() - 15);
      if (!line.starts_with(kCall) || !line.ends_with(");")) {
        throw std::runtime_error("not a patch call: " + std::string(line));
      }
      out.push_back(nlohmann::json::parse(line.substr(kCall.size(), line.size() - kCall.size() - 2)));
      start = end + 1;
    }
    return out;
  }

  void apply_script(std::string_view script) {
    for (const auto& patch : split_calls(script)) apply(patch);
  }

  void apply(const nlohmann::json& p) {
    ++calls;
    auto has = [&](const char* key) { return p.contains(key) && !p[key].is_null(); };
    if (p.contains("updateRunning") && p["updateRunning"].is_boolean()) busy = p["updateRunning"].get<bool>();
    if (p.contains("mirrorPreferredUrl")) mirror_preferred = p["mirrorPreferredUrl"].get<std::string>();
    if (p.contains("mirrorActiveUrl")) mirror_active = p["mirrorActiveUrl"].get<std::string>();
    if (details_open && p.contains("activitySteps") && p["activitySteps"].is_array()) {
      for (const auto& step : p["activitySteps"]) {
        if (!step.is_object()) continue;
        if (step.contains("statusText") && !step["statusText"].is_null()) set_status(step["statusText"]);
        if (step.contains("fileLabel") && !step["fileLabel"].is_null()) set_file_part(step["fileLabel"]);
      }
    }
    if (has("statusText")) set_status(p["statusText"]);
    if (has("logText")) add_log(p["logText"].get<std::string>());
    if (has("fileProgress")) file_bar = clamp(p["fileProgress"].get<double>());
    if (has("totalProgress")) {
      total_bar = clamp(p["totalProgress"].get<double>());
      percentage_text = std::to_string(static_cast<long>(std::lround(*total_bar))) + "%";
    }
    if (has("fileLabel")) set_file_part(p["fileLabel"]);
    if (has("speedLabel")) speed = p["speedLabel"].get<std::string>();
    if (has("downloadedLabel")) downloaded = p["downloadedLabel"].get<std::string>();
    if (has("filesCount")) {
      files_count = p["filesCount"].get<std::string>();
      if (auto pair = number_pair(files_count)) {
        const double a = std::stod(pair->first);
        const double b = std::stod(pair->second);
        files_progress_text = pair->first + " / " + pair->second;
        file_bar = b == 0 ? 0 : std::min(100.0, 100 * a / b);
      } else {
        files_progress_text = files_count;
      }
    }
    if (p.contains("activeFiles") && p["activeFiles"].is_array()) active_files = p["activeFiles"];
    if (has("homeHeroServers")) hero_servers = p["homeHeroServers"];
    if (p.contains("modal") && p["modal"].is_object()) modal = p["modal"];
  }

  // The line at the bottom: the status and the file part joined, trimmed.
  std::string activity_line() const {
    const std::string s(trim_unicode(status));
    const std::string f(trim_unicode(file_part));
    if (!s.empty() && !f.empty()) return s.find(f) != std::string::npos ? s : s + " \u00B7 " + f;
    return s.empty() ? f : s;
  }

  // Opening the details panel copies the line at once; from then on every redraw copies it.
  void open_details() {
    details_open = true;
    copy_activity();
  }

 private:
  static double clamp(double v) { return v < 0 ? 0 : v > 100 ? 100 : v; }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

  // The first match of the page's pattern (\d+)\s*\/\s*(\d+).
  static std::optional<std::pair<std::string, std::string>> number_pair(const std::string& t) {
    for (size_t i = 0; i < t.size(); ++i) {
      if (!is_digit(t[i])) continue;
      size_t j = i;
      while (j < t.size() && is_digit(t[j])) ++j;
      size_t k = j;
      while (k < t.size() && is_space(t[k])) ++k;
      if (k >= t.size() || t[k] != '/') continue;
      ++k;
      while (k < t.size() && is_space(t[k])) ++k;
      size_t m = k;
      while (m < t.size() && is_digit(t[m])) ++m;
      if (m > k) return std::pair{t.substr(i, j - i), t.substr(k, m - k)};
    }
    return std::nullopt;
  }

  // A line with a web address (any letter case) or a time in milliseconds in parentheses.
  static bool technical(const std::string& line) {
    std::string l;
    for (char c : line) l.push_back(lower(c));
    if (l.find("http://") != std::string::npos || l.find("https://") != std::string::npos) return true;
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i] != '(') continue;
      size_t k = i + 1;
      while (k < l.size() && is_space(l[k])) ++k;
      const size_t digits = k;
      while (k < l.size() && is_digit(l[k])) ++k;
      if (k == digits) continue;
      while (k < l.size() && is_space(l[k])) ++k;
      if (l.compare(k, 2, "ms") != 0) continue;
      k += 2;
      while (k < l.size() && is_space(l[k])) ++k;
      if (k < l.size() && l[k] == ')') return true;
    }
    return false;
  }

  void set_status(const nlohmann::json& text) {
    status = text.get<std::string>();
    copy_activity();
  }
  void set_file_part(const nlohmann::json& text) {
    file_part = text.get<std::string>();
    copy_activity();
  }

  void copy_activity() {
    if (!details_open) return;
    const std::string line = activity_line();
    if (line.empty() || line == last_copied) return;
    last_copied = line;
    if (!technical(line)) add_log(line);
  }

  void add_log(const std::string& text) {
    std::string_view rest = trim_unicode(text);
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string line(trim_unicode(rest.substr(0, nl)));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty() || technical(line) || (!log.empty() && log.back() == line)) continue;
      log.push_back(std::move(line));
    }
  }
};

inline void PrintTo(const PageModel& m, std::ostream* os) {
  *os << "{status=" << m.status << " file=" << m.file_part << " log=" << m.log.size() << " lines"
      << (m.log.empty() ? "" : " last=" + m.log.back()) << " fileBar=" << (m.file_bar ? std::to_string(*m.file_bar) : "-")
      << " totalBar=" << (m.total_bar ? std::to_string(*m.total_bar) : "-") << " speed=" << m.speed
      << " downloaded=" << m.downloaded << " files=" << m.files_count << " list=" << m.active_files.dump()
      << " hero=" << m.hero_servers.dump() << " modal=" << m.modal.dump()
      << " busy=" << (m.busy ? (*m.busy ? "true" : "false") : "-") << " mirror=" << m.mirror_active.value_or("-")
      << "/" << m.mirror_preferred.value_or("-") << "}";
}

}  // namespace launcher::testing
