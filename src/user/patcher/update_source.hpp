#pragma once
// Update sources: where a release is published, either a remote base URL (http or https) or a
// local folder (a path, or a file URL naming one), and the shared text of the source in use.
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "shared/result.hpp"
#include "user/patcher/path_text.hpp"

namespace launcher {

struct UpdateSource {
  // The trimmed source text without trailing '/'; nothing else normalised.
  struct Remote {
    std::string base;
  };
  // The trimmed text unchanged (trailing separators included), or the path a file URL names.
  struct Local {
    std::string folder;
  };

  std::variant<Remote, Local> value;

  bool is_remote() const { return std::holds_alternative<Remote>(value); }
  bool is_local() const { return std::holds_alternative<Local>(value); }
  // The variant held; ask is_remote() / is_local() first.
  const Remote& remote() const { return std::get<Remote>(value); }
  const Local& local() const { return std::get<Local>(value); }
};

// Classifies a source text. "http://" and "https://" (lower case only) give a remote base;
// "file://" (lower case) is turned into the local path it names; anything else is a local
// folder. File URLs give a path in `style` (the native one unless a test asks otherwise).
Result<UpdateSource> parse_update_source(std::string_view text, PathStyle style = kNativePathStyle);

// The text with every trailing '/' removed.
std::string_view strip_trailing_slashes(std::string_view text);

// The base of the update source in use, shared by the controller and the engine. The lock is
// held only for one copy or one replacement.
class ActiveUpdateUrl {
 public:
  ActiveUpdateUrl() = default;
  // Stores the first value as given (the controller's start-up choice).
  explicit ActiveUpdateUrl(std::string initial) : value_(std::move(initial)) {}
  ActiveUpdateUrl(const ActiveUpdateUrl&) = delete;
  ActiveUpdateUrl& operator=(const ActiveUpdateUrl&) = delete;

 private:
  friend void set_active_update_url(ActiveUpdateUrl& shared, std::string_view text);
  friend std::string get_active_update_url(const ActiveUpdateUrl& shared);

  mutable std::mutex mutex_;
  std::string value_;
};

// Trims the text, removes every trailing '/' and replaces the value.
void set_active_update_url(ActiveUpdateUrl& shared, std::string_view text);

// A copy of the value.
std::string get_active_update_url(const ActiveUpdateUrl& shared);

}  // namespace launcher
