#pragma once
// The status text of a file being checked: the translated "launcherFileCheckingStatus" with the
// update source's label and the file's manifest path, exactly as `tr` fills it. The template is
// split once per check, so that each of the check's many statuses costs one allocation.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

class CheckStatusText {
 public:
  // `translated` is the looked-up text with its "{server}" and "{path}" placeholders.
  CheckStatusText(std::string_view translated, std::string_view server);

  // The text for one file: what fill_placeholders gives with `server` and `path`.
  std::string operator()(std::string_view path) const;

 private:
  // The text around the "{path}" places, with "{server}" already filled: one more piece than places.
  std::vector<std::string> pieces_;
  size_t piece_bytes_ = 0;
};

}  // namespace launcher
