#pragma once
// The launcher's own pictures, built into the executable (frontend/user/images/, made by scripts/make_artwork.cpp): the page's
// default background and logo. The logo, scaled to 64 x 64, is also the window's icon.
#include <cstddef>
#include <string_view>

namespace launcher::embedded {

extern const std::string_view default_background_jpeg;  // frontend/user/images/default_background.jpg
extern const std::string_view default_logo_png;         // frontend/user/images/default_logo.png

}  // namespace launcher::embedded

namespace launcher {

// Baseline JPEG, 2557 x 1434.
inline constexpr size_t DEFAULT_BACKGROUND_JPEG_BYTES = 435'083;
// 8-bit RGBA PNG, 129 x 112.
inline constexpr size_t DEFAULT_LOGO_PNG_BYTES = 20'680;

inline std::string_view default_background_jpeg() { return embedded::default_background_jpeg; }
inline std::string_view default_logo_png() { return embedded::default_logo_png; }

}  // namespace launcher
