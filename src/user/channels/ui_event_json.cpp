/*
 * Turns window events into JSON objects and reads them back. Writing goes through the visitor
 * Fields, which adds the members of the alternative that the event holds after its name. Reading
 * picks the alternative by that name and pulls its members through a FieldReader, which goes on
 * with fallback values after a failure and remembers an error text. ui_event_from_json checks that
 * text first, so a half-filled event is not returned. The two directions share only the spelling
 * of names and members, so a change on one side needs the same change on the other.
 */
#include "user/channels/ui_event_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace launcher {
namespace {

using Json = nlohmann::ordered_json;

// The shortest decimal text that reads back as the same float, as the JSON number it names, so
// 33.3f is written 33.3 rather than as the nearest double 33.29999923706055.
Json percent_value(float value) {
  // JSON has no NaN or infinity. FieldReader::percent turns the null back into NaN, so an infinity
  // also comes back as NaN.
  if (!std::isfinite(value)) return nullptr;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // The plain widening remains as the fallback if to_chars reports an error. Otherwise the short
  // text replaces it: 0.1f widened directly is 0.10000000149011612, but read from "0.1" it becomes
  // the double 0.1.
  double widened = value;
  if (ec == std::errc()) (void)std::from_chars(buffer, end, widened);
  return widened;
}

// Caps the value before narrowing it, so a latency above the 64-bit range is written as
// 18446744073709551615 instead of wrapping round to a small number.
Json latency_value(UiMillis latency) {
  constexpr auto max = std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(latency > max ? max : latency);
}

// Builds the nested object that read_fields takes apart with a second FieldReader, so the five
// member names must match the ones used there.
Json offer_value(const UpdaterVersionInfo& v) {
  Json j = Json::object();
  j["version"] = v.version;
  j["url"] = v.url;
  j["sha256"] = v.sha256;
  j["changelog"] = v.changelog;
  j["source_base_url"] = v.source_base_url;
  return j;
}

// Visitor with one overload per alternative; std::visit does not compile if one lacks an overload.
// `j` refers to the object owned by ui_event_to_json, and as ordered_json keeps insertion order,
// the order of the assignments is the order in the output.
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
  // The parentheses matter: with braces nlohmann may take the value as the single element of a new
  // array.
  void operator()(const UiEvent::HeroServers& e) const { j["value"] = Json(e.value); }
  void operator()(const UiEvent::HeroServersError& e) const { j["text"] = e.text; }
  void operator()(const UiEvent::ShowModal& e) const {
    j["title"] = e.title;
    j["message"] = e.message;
    // An empty hint is written as null rather than left out, because the reader reports a missing
    // "hint" as an error.
    j["hint"] = e.hint ? Json(*e.hint) : Json(nullptr);
  }
  void operator()(const UiEvent::MirrorError& e) const {
    j["error"] = e.error;
    Json mirrors = Json::array();
    // nlohmann builds an object from a braced list when each element is a pair that starts with a
    // string, so this gives {"name":…,"url":…} and not an array of arrays.
    for (const auto& m : e.mirrors) mirrors.push_back(Json{{"name", m.name}, {"url", m.url}});
    j["mirrors"] = std::move(mirrors);
  }
  void operator()(const UiEvent::MirrorState& e) const {
    j["active_url"] = e.active_url;
    j["preferred_url"] = e.preferred_url;
  }
  void operator()(const UiEvent::FeedDocument& e) const {
    j["feed"] = e.feed;
    // Unlike "hint", the absence of this member carries meaning, so an empty optional must not be
    // written as null: it would read back as a document whose content is null.
    if (e.document) j["document"] = Json(*e.document);
  }
};

// Looked up by the event's index, so the names must stand in the order of the alternatives in
// UiEvent::Variant. The assertion below catches a missing or extra name, but not two that are
// swapped.
constexpr std::string_view kNames[] = {
    "Status",          "Progress",     "Log",         "FileStarted",
    "Labels",          "FileProgress", "FileDone",    "FilesCount",
    "Error",           "Done",         "Cancelled",   "UpdateRunning",
    "SelfUpdateOffer", "SourceReady",  "HeroServers", "HeroServersError",
    "ShowModal",       "MirrorError",  "MirrorState", "FeedDocument",
};
static_assert(std::size(kNames) == std::variant_size_v<UiEvent::Variant>, "one name per event");

}  // namespace

// The view points at a string literal and so stays valid after the event is gone.
std::string_view ui_event_name(const UiEvent& event) { return kNames[event.index()]; }

nlohmann::ordered_json ui_event_to_json(const UiEvent& event) {
  Json j = Json::object();
  // Set before the visit, so that the name stands ahead of the fields.
  j["event"] = ui_event_name(event);
  std::visit(Fields{j}, event.value);
  return j;
}

std::string ui_event_json(const UiEvent& event) {
  // An indent of -1 selects the one-line form. The replace handler is needed because nlohmann's
  // default one throws on invalid UTF-8.
  return ui_event_to_json(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace launcher

namespace launcher {
namespace {

using nlohmann::json;

// Reads the fields of one alternative; the first failure is kept as the error text.
struct FieldReader {
  const json& j;
  std::string error;

  // The pointer leads into `j` and is valid only while that value lives. A member holding null is
  // found and returned, so callers can tell null from missing.
  const json* member(const char* name) {
    auto it = j.find(name);
    if (it == j.end()) {
      if (error.empty()) error = std::string("нет поля ") + name;
      return nullptr;
    }
    return &*it;
  }
  void wrong(const char* name) {
    if (error.empty()) error = std::string("поле ") + name + " неверного типа";
  }
  // Like the other typed readers, returns a harmless fallback after noting the error, so that the
  // remaining fields can be read without a check after each one.
  std::string text(const char* name) {
    const json* m = member(name);
    if (m == nullptr) return {};
    if (!m->is_string()) {
      wrong(name);
      return {};
    }
    return m->get<std::string>();
  }
  float percent(const char* name) {
    const json* m = member(name);
    if (m == nullptr) return 0;
    // Tested before the number check, which would reject null.
    if (m->is_null()) return std::numeric_limits<float>::quiet_NaN();
    if (!m->is_number()) {
      wrong(name);
      return 0;
    }
    return static_cast<float>(m->get<double>());
  }
  uint32_t count(const char* name) {
    const json* m = member(name);
    if (m == nullptr) return 0;
    // The type is checked first because get throws on a string. A negative number or 3.0 is
    // refused, and so is 4294967296, which the cast would otherwise cut to 0.
    if (!m->is_number_unsigned() || m->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      wrong(name);
      return 0;
    }
    return static_cast<uint32_t>(m->get<uint64_t>());
  }
  bool boolean(const char* name) {
    const json* m = member(name);
    if (m == nullptr) return false;
    if (!m->is_boolean()) {
      wrong(name);
      return false;
    }
    return m->get<bool>();
  }
};

// An empty result means an unknown name, unless r.error is set. Braced initialisers are evaluated
// from left to right, so when several fields are bad the error names the first one in the order
// written here.
std::optional<UiEvent> read_fields(std::string_view name, FieldReader& r) {
  if (name == "Status") return UiEvent::Status{r.text("text")};
  if (name == "Progress") return UiEvent::Progress{r.percent("file_percent"), r.percent("total_percent")};
  if (name == "Log") return UiEvent::Log{r.text("text")};
  if (name == "FileStarted") return UiEvent::FileStarted{r.text("path"), r.text("server")};
  if (name == "Labels") return UiEvent::Labels{r.text("file_label"), r.text("transfer_text"), r.text("extra")};
  if (name == "FileProgress") {
    UiEvent::FileProgress e;
    e.path = r.text("path");
    e.downloaded_text = r.text("downloaded_text");
    e.speed_text = r.text("speed_text");
    e.percent = r.percent("percent");
    return e;
  }
  if (name == "FileDone") return UiEvent::FileDone{r.text("path")};
  if (name == "FilesCount") return UiEvent::FilesCount{r.count("done"), r.count("total")};
  if (name == "Error") return UiEvent::Error{r.text("text")};
  if (name == "Done") return UiEvent::Done{};
  if (name == "Cancelled") return UiEvent::Cancelled{};
  if (name == "UpdateRunning") return UiEvent::UpdateRunning{r.boolean("running")};
  if (name == "SelfUpdateOffer") {
    const json* offer = r.member("offer");
    if (offer == nullptr) return std::nullopt;
    if (!offer->is_object()) {
      r.wrong("offer");
      return std::nullopt;
    }
    // The nested object gets its own reader, whose error is passed on with a prefix: without
    // sha256 the text becomes "offer: нет поля sha256". r.error is still empty at this point, so
    // nothing earlier is overwritten.
    FieldReader o{*offer, {}};
    UpdaterVersionInfo info{o.text("version"), o.text("url"), o.text("sha256"), o.text("changelog"),
                            o.text("source_base_url")};
    if (!o.error.empty()) r.error = "offer: " + o.error;
    return UiEvent::SelfUpdateOffer{std::move(info)};
  }
  if (name == "SourceReady") {
    UiEvent::SourceReady e;
    if (const json* m = r.member("latency")) {
      // Accepts whole numbers from 0 up to the cap used by latency_value; -5 or 1.5 counts as the
      // wrong type.
      if (m->is_number_unsigned()) {
        e.latency = m->get<uint64_t>();
      } else {
        r.wrong("latency");
      }
    }
    e.label = r.text("label");
    return e;
  }
  if (name == "HeroServers") {
    const json* m = r.member("value");
    // Any JSON value is accepted, null included. The empty json() only fills the place, since
    // member() has already noted the error.
    return UiEvent::HeroServers{m == nullptr ? json() : *m};
  }
  if (name == "HeroServersError") return UiEvent::HeroServersError{r.text("text")};
  if (name == "ShowModal") {
    UiEvent::ShowModal e{r.text("title"), r.text("message"), std::nullopt};
    if (const json* m = r.member("hint")) {
      if (m->is_string()) {
        e.hint = m->get<std::string>();
      } else if (!m->is_null()) {
        r.wrong("hint");
      }
    }
    return e;
  }
  if (name == "MirrorError") {
    UiEvent::MirrorError e{r.text("error"), {}};
    if (const json* m = r.member("mirrors")) {
      if (!m->is_array()) {
        r.wrong("mirrors");
      } else {
        for (const json& item : *m) {
          if (!item.is_object()) {
            r.wrong("mirrors");
            // One bad entry is enough to reject the whole event, so the rest of the list need not
            // be read.
            break;
          }
          FieldReader i{item, {}};
          e.mirrors.push_back(UpdateMirrorEntry{i.text("name"), i.text("url")});
          if (!i.error.empty() && r.error.empty()) r.error = "mirrors: " + i.error;
        }
      }
    }
    return e;
  }
  if (name == "MirrorState") return UiEvent::MirrorState{r.text("active_url"), r.text("preferred_url")};
  if (name == "FeedDocument") {
    UiEvent::FeedDocument e{r.text("feed"), std::nullopt};
    // A failed fetch has no "document"; a fetched document may itself be null.
    if (auto it = r.j.find("document"); it != r.j.end()) e.document = *it;
    return e;
  }
  return std::nullopt;
}

}  // namespace

Result<UiEvent> ui_event_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return make_error("событие не является объектом JSON");
  auto it = value.find("event");
  if (it == value.end() || !it->is_string()) return make_error("нет имени события");
  const std::string name = it->get<std::string>();
  FieldReader reader{value, {}};
  std::optional<UiEvent> event = read_fields(name, reader);
  // Must come before the test for an empty result: a SelfUpdateOffer without "offer" yields no
  // event either, and would otherwise be reported as an unknown name.
  if (!reader.error.empty()) return make_error("событие " + name + ": " + reader.error);
  if (!event) return make_error("неизвестное событие " + name);
  return std::move(*event);
}

}  // namespace launcher
