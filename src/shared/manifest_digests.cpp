/*
 * Tests the digests of one manifest entry in a fixed order: that one is given, then the form of
 * the one in use, then the chunk hashes, and returns at the first failure.
 */
#include "shared/manifest_digests.hpp"

#include <fmt/format.h>

#include "shared/digest_text.hpp"

namespace launcher {

Status check_entry_digests(const FileEntry& entry) {
  const bool has_blake3 = entry.blake3 && !entry.blake3->empty();
  if (!has_blake3 && entry.sha256.empty()) {
    return make_error(fmt::format(
        "Некорректная контрольная сумма файла '{}' в манифесте: не указаны ни sha256, ни blake3", entry.path));
  }
  if (has_blake3 && !entry.blake3->is_hex()) {
    return make_error(fmt::format(
        "Некорректная контрольная сумма файла '{}' в манифесте: blake3 должен быть 64-символьной hex-строкой",
        entry.path));
  }
  if (!has_blake3 && !entry.sha256.is_hex()) {
    return make_error(fmt::format(
        "Некорректная контрольная сумма файла '{}' в манифесте: sha256 должен быть 64-символьной hex-строкой",
        entry.path));
  }
  // An entry without chunks passes on its file digest alone. The chunk number in the text counts
  // from 0.
  for (size_t i = 0; i < entry.cas_chunks.size(); ++i) {
    if (!is_hex_digest(entry.cas_chunks[i].hash)) {
      return make_error(fmt::format(
          "Некорректный хэш чанка {} файла '{}' в манифесте: ожидалась 64-символьная hex-строка", i, entry.path));
    }
  }
  return {};
}

}  // namespace launcher
