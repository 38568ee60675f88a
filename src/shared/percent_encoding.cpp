#include "shared/percent_encoding.hpp"

#include <curl/curl.h>

#include <climits>
#include <memory>
#include <new>

namespace launcher {
namespace {

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

}  // namespace

// libcurl accepts a null handle for both calls; they work on lengths, so NUL bytes pass through.
std::string percent_encode(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > INT_MAX / 3) throw std::bad_alloc();
  std::unique_ptr<char, CurlFree> out(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  if (!out) throw std::bad_alloc();
  return std::string(out.get());
}

std::string percent_decode(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > INT_MAX) throw std::bad_alloc();
  int length = 0;
  std::unique_ptr<char, CurlFree> out(curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length));
  if (!out) throw std::bad_alloc();
  return std::string(out.get(), static_cast<size_t>(length));
}

}  // namespace launcher
