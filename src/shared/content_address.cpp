#include "shared/content_address.hpp"

namespace launcher {

std::string content_folder(std::string_view hash) {
  if (hash.size() < 2) return "00";
  // Byte 2 must start a character (or end the text), so the folder is never half a character.
  if (hash.size() > 2 && (static_cast<unsigned char>(hash[2]) & 0xC0) == 0x80) return "00";
  return std::string(hash.substr(0, 2));
}

std::string content_object_name(std::string_view hash) {
  std::string out = content_folder(hash);
  out += '/';
  out += hash;
  out += ".zst";
  return out;
}

std::string content_object_url(std::string_view base, std::string_view hash) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += '/';
  out += content_object_name(hash);
  return out;
}

}  // namespace launcher
