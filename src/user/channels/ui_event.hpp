#pragma once
// One report from a background task to the window. The alternatives stand in a fixed order: the
// variant index of each is part of the record.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "user/config/launcher_bundle.hpp"
#include "shared/updater_version.hpp"

namespace launcher {

// A count of milliseconds as wide as the probe timer's own type.
__extension__ using UiMillis = unsigned __int128;

struct UiEvent {
  struct Status {
    std::string text;
  };
  struct Progress {
    float file_percent = 0;
    float total_percent = 0;
  };
  struct Log {
    std::string text;
  };
  struct FileStarted {
    std::string path;    // the file's manifest path
    std::string server;  // the update source's label
  };
  struct Labels {
    std::string file_label;
    std::string transfer_text;  // "{speed}/s  {done} / {total}"
    std::string extra;          // always empty
  };
  struct FileProgress {
    std::string path;
    std::string downloaded_text;
    std::string speed_text;
    float percent = 0;
  };
  struct FileDone {
    std::string path;
  };
  struct FilesCount {
    uint32_t done = 0;
    uint32_t total = 0;
  };
  struct Error {
    std::string text;
  };
  struct Done {};
  struct Cancelled {};
  struct UpdateRunning {
    bool running = false;
  };
  struct SelfUpdateOffer {
    UpdaterVersionInfo offer;
  };
  struct SourceReady {
    UiMillis latency = 0;  // the winning probe's time; 0 when no probe chose the source
    std::string label;
  };
  struct HeroServers {
    nlohmann::json value;  // the game-server panel document
  };
  struct HeroServersError {
    std::string text;
  };
  struct ShowModal {
    std::string title;
    std::string message;
    std::optional<std::string> hint;
  };
  struct MirrorError {
    std::string error;
    std::vector<UpdateMirrorEntry> mirrors;
  };
  struct MirrorState {
    std::string active_url;
    std::string preferred_url;
  };
  // The answer to the page's own request for a feed ("news" or "changelog"), fetched by the
  // program: the document, or nothing when the fetch failed.
  struct FeedDocument {
    std::string feed;
    std::optional<nlohmann::json> document;
  };

  using Variant = std::variant<Status, Progress, Log, FileStarted, Labels, FileProgress, FileDone, FilesCount, Error,
                               Done, Cancelled, UpdateRunning, SelfUpdateOffer, SourceReady, HeroServers,
                               HeroServersError, ShowModal, MirrorError, MirrorState, FeedDocument>;

  Variant value;

  template <class T>
  static constexpr bool is_alternative = []<class... A>(std::type_identity<std::variant<A...>>) {
    return (std::is_same_v<T, A> || ...);
  }(std::type_identity<Variant>{});

  // Any alternative converts to an event: `UiEvent{UiEvent::Log{"text"}}` or `sender.send(UiEvent::Done{})`.
  template <class T, std::enable_if_t<is_alternative<std::remove_cvref_t<T>>, int> = 0>
  UiEvent(T&& alternative) : value(std::forward<T>(alternative)) {}  // NOLINT(google-explicit-constructor)

  size_t index() const { return value.index(); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

}  // namespace launcher
