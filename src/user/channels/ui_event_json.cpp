#include "user/channels/ui_event_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace launcher {
namespace {

using Json = nlohmann::ordered_json;

// The shortest decimal text that reads back as the same float, as the JSON number it names, so
// 33.3f is written 33.3 rather than as the nearest double 33.29999923706055.
Json percent_value(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  double widened = value;
  if (ec == std::errc()) (void)std::from_chars(buffer, end, widened);
  return widened;
}

Json latency_value(UiMillis latency) {
  constexpr auto max = std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(latency > max ? max : latency);
}

Json offer_value(const UpdaterVersionInfo& v) {
  Json j = Json::object();
  j["version"] = v.version;
  j["url"] = v.url;
  j["sha256"] = v.sha256;
  j["changelog"] = v.changelog;
  j["source_base_url"] = v.source_base_url;
  return j;
}

struct Fields {
  Json& j;

  void operator()(const UiEvent::Status& e) const { j["text"] = e.text; }
  void operator()(const UiEvent::Progress& e) const {
    j["file_percent"] = percent_value(e.file_percent);
    j["total_percent"] = percent_value(e.total_percent);
  }
  void operator()(const UiEvent::Log& e) const { j["text"] = e.text; }
  void operator()(const UiEvent::FileStarted& e) const {
    j["path"] = e.path;
    j["server"] = e.server;
  }
  void operator()(const UiEvent::Labels& e) const {
    j["file_label"] = e.file_label;
    j["transfer_text"] = e.transfer_text;
    j["extra"] = e.extra;
  }
  void operator()(const UiEvent::FileProgress& e) const {
    j["path"] = e.path;
    j["downloaded_text"] = e.downloaded_text;
    j["speed_text"] = e.speed_text;
    j["percent"] = percent_value(e.percent);
  }
  void operator()(const UiEvent::FileDone& e) const { j["path"] = e.path; }
  void operator()(const UiEvent::FilesCount& e) const {
    j["done"] = e.done;
    j["total"] = e.total;
  }
  void operator()(const UiEvent::Error& e) const { j["text"] = e.text; }
  void operator()(const UiEvent::Done&) const {}
  void operator()(const UiEvent::Cancelled&) const {}
  void operator()(const UiEvent::UpdateRunning& e) const { j["running"] = e.running; }
  void operator()(const UiEvent::SelfUpdateOffer& e) const { j["offer"] = offer_value(e.offer); }
  void operator()(const UiEvent::SourceReady& e) const {
    j["latency"] = latency_value(e.latency);
    j["label"] = e.label;
  }
  void operator()(const UiEvent::HeroServers& e) const { j["value"] = Json(e.value); }
  void operator()(const UiEvent::HeroServersError& e) const { j["text"] = e.text; }
  void operator()(const UiEvent::ShowModal& e) const {
    j["title"] = e.title;
    j["message"] = e.message;
    j["hint"] = e.hint ? Json(*e.hint) : Json(nullptr);
  }
  void operator()(const UiEvent::MirrorError& e) const {
    j["error"] = e.error;
    Json mirrors = Json::array();
    for (const auto& m : e.mirrors) mirrors.push_back(Json{{"name", m.name}, {"url", m.url}});
    j["mirrors"] = std::move(mirrors);
  }
  void operator()(const UiEvent::MirrorState& e) const {
    j["active_url"] = e.active_url;
    j["preferred_url"] = e.preferred_url;
  }
};

constexpr std::string_view kNames[] = {
    "Status",          "Progress",     "Log",         "FileStarted",
    "Labels",          "FileProgress", "FileDone",    "FilesCount",
    "Error",           "Done",         "Cancelled",   "UpdateRunning",
    "SelfUpdateOffer", "SourceReady",  "HeroServers", "HeroServersError",
    "ShowModal",       "MirrorError",  "MirrorState",
};
static_assert(std::size(kNames) == std::variant_size_v<UiEvent::Variant>, "one name per event");

}  // namespace

std::string_view ui_event_name(const UiEvent& event) { return kNames[event.index()]; }

nlohmann::ordered_json ui_event_to_json(const UiEvent& event) {
  Json j = Json::object();
  j["event"] = ui_event_name(event);
  std::visit(Fields{j}, event.value);
  return j;
}

std::string ui_event_json(const UiEvent& event) {
  return ui_event_to_json(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace launcher
