/*
 * Splits the template at its path places once, with the server label already merged in, so that
 * each later call only joins the stored pieces with one path between neighbours.
 */
#include "user/patcher/check_status_text.hpp"

namespace launcher {
namespace {

bool placeholder_at(std::string_view text, size_t i, std::string_view name) {
  // Needs i < text.size(), else the unsigned subtraction wraps; the caller has already matched the
  // '{'.
  return text.size() - i >= name.size() + 2 && text.substr(i + 1, name.size()) == name && text[i + name.size() + 1] == '}';
}

}  // namespace

CheckStatusText::CheckStatusText(std::string_view translated, std::string_view server) {
  // The same scan as fill_placeholders: left to right, a filled value is not scanned again.
  pieces_.emplace_back();
  size_t i = 0;
  while (i < translated.size()) {
    if (translated[i] == '{') {
      if (placeholder_at(translated, i, "server")) {
        pieces_.back().append(server);
        i += 8;
        continue;
      }
      if (placeholder_at(translated, i, "path")) {
        pieces_.emplace_back();
        i += 6;
        continue;
      }
    }
    pieces_.back().push_back(translated[i]);
    ++i;
  }
  for (const std::string& piece : pieces_) piece_bytes_ += piece.size();
}

std::string CheckStatusText::operator()(std::string_view path) const {
  std::string out;
  // The constructor always adds a first piece, so size() - 1 cannot wrap. "A {path} B" gives
  // pieces of 2 and 2 bytes, so a 5-byte path reserves 9.
  out.reserve(piece_bytes_ + (pieces_.size() - 1) * path.size());
  out.append(pieces_.front());
  for (size_t i = 1; i < pieces_.size(); ++i) {
    out.append(path);
    out.append(pieces_[i]);
  }
  return out;
}

}  // namespace launcher
