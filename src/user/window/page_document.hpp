#pragma once
// The page text as the window shows it: the page carries a placeholder wherever its
// Content-Security-Policy names the nonce of its own script and style, and the host puts a fresh
// random nonce there before every load (the built-in page and each preview reload alike), so that
// markup injected into the page cannot bring a script that runs.
#include <string>
#include <string_view>

namespace launcher {

// The text in the page that stands for the nonce.
inline constexpr std::string_view kPageNoncePlaceholder = "__LAUNCHER_CSP_NONCE__";

// 16 random bytes as standard Base64 (24 characters, "=" padded): a valid CSP nonce.
std::string fresh_page_nonce();

// The page with every placeholder replaced by the nonce; a page without one comes back unchanged.
std::string page_with_nonce(std::string_view page, std::string_view nonce);

// The page with a fresh nonce: what the window loads.
std::string page_with_fresh_nonce(std::string_view page);

}  // namespace launcher
