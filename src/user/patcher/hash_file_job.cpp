/*
 * Computes a file's digest either by path, through the shared whole-file functions, or by feeding
 * blocks from a `FolderFiles` reader into a hasher local to the call. Both ways take any kind
 * other than `Blake3` as SHA-256. The reader way finalizes only after the whole read succeeded, so
 * a stopped or failed read gives an error and not a partial digest.
 */
#include "user/patcher/hash_file_job.hpp"

#include <blake3.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "shared/blake3_digest.hpp"
#include "shared/sha256_file.hpp"

namespace launcher {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The text sha256_file_hex gives when the library cannot hash.
constexpr std::string_view kSha256Unavailable = "SHA-256 недоступен";

// High nibble first: 0xA7 at index 1 puts 'a' in out[2] and '7' in out[3].
DigestHex hex_of(const unsigned char (&digest)[32]) {
  static constexpr char kHex[] = "0123456789abcdef";
  DigestHex out;
  for (size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace

Result<std::string> hash_file_job(const std::filesystem::path& path, DigestKind kind, const std::atomic<bool>* stop) {
  return kind == DigestKind::Blake3 ? blake3_file_hex(path, stop) : sha256_file_hex(path, stop);
}

Result<DigestHex> hash_file_job(platform::FolderFiles& files, std::string_view path,
                                const platform::FileMetadata& before, DigestKind kind,
                                const std::atomic<bool>* stop) {
  if (kind == DigestKind::Blake3) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    Status read = files.read_blocks(
        path, before, [&hasher](const unsigned char* data, size_t size) { blake3_hasher_update(&hasher, data, size); },
        stop);
    if (!read) return std::move(read).take_error();
    static_assert(BLAKE3_OUT_LEN == 32);
    unsigned char out[32];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    return hex_of(out);
  }
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return make_error(std::string(kSha256Unavailable));
  // The block callback returns nothing, so a failed update is remembered here; later blocks are
  // still read but no longer hashed.
  bool failed = false;
  Status read = files.read_blocks(
      path, before,
      [&](const unsigned char* data, size_t size) {
        if (!failed && EVP_DigestUpdate(ctx.get(), data, size) != 1) failed = true;
      },
      stop);
  // A read error is returned ahead of a hashing failure.
  if (!read) return std::move(read).take_error();
  // EVP_DigestFinal_ex is given no buffer size, hence room for the largest digest; the length
  // check then guards the 32-byte copy.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (failed || EVP_DigestFinal_ex(ctx.get(), out, &length) != 1 || length != 32) {
    return make_error(std::string(kSha256Unavailable));
  }
  unsigned char digest[32];
  std::copy(out, out + 32, digest);
  return hex_of(digest);
}

}  // namespace launcher
