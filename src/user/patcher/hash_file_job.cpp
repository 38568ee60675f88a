#include "user/patcher/hash_file_job.hpp"

#include <blake3.h>
#include <openssl/evp.h>

#include <memory>

#include "shared/blake3_digest.hpp"
#include "shared/digest_text.hpp"
#include "shared/sha256_file.hpp"

namespace launcher {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The text sha256_file_hex gives when the library cannot hash.
constexpr std::string_view kSha256Unavailable = "SHA-256 недоступен";

}  // namespace

Result<std::string> hash_file_job(const std::filesystem::path& path, DigestKind kind, const std::atomic<bool>* stop) {
  return kind == DigestKind::Blake3 ? blake3_file_hex(path, stop) : sha256_file_hex(path, stop);
}

Result<std::string> hash_file_job(platform::FolderFiles& files, std::string_view path,
                                  const platform::FileMetadata& before, DigestKind kind,
                                  const std::atomic<bool>* stop) {
  if (kind == DigestKind::Blake3) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    Status read = files.read_blocks(
        path, before, [&hasher](const unsigned char* data, size_t size) { blake3_hasher_update(&hasher, data, size); },
        stop);
    if (!read) return std::move(read).take_error();
    unsigned char out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    return to_hex_lower(out, sizeof out);
  }
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return make_error(std::string(kSha256Unavailable));
  bool failed = false;
  Status read = files.read_blocks(
      path, before,
      [&](const unsigned char* data, size_t size) {
        if (!failed && EVP_DigestUpdate(ctx.get(), data, size) != 1) failed = true;
      },
      stop);
  if (!read) return std::move(read).take_error();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (failed || EVP_DigestFinal_ex(ctx.get(), out, &length) != 1) return make_error(std::string(kSha256Unavailable));
  return to_hex_lower(out, length);
}

}  // namespace launcher
