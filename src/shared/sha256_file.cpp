/*
 * Computes SHA-256 through one loop, sha256_hex_of, which pulls blocks from a callback until it
 * gives 0 bytes. The file and memory functions differ only in the callback they pass: one reads a
 * descriptor opened and checked beforehand, the other copies from a view and advances an offset.
 * No state outlives a call.
 */
#include "shared/sha256_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "shared/os_error.hpp"

namespace launcher {
namespace {

constexpr size_t BLOCK_SIZE = 65536;

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string> sha256_file_hex(const std::filesystem::path& path, const std::atomic<bool>* stop) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below as not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return os_error(errno);
  // Owns the descriptor from here on, so each return below closes it; the read callback runs
  // inside the last call, before the closing.
  FdCloser closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);

  return sha256_hex_of([fd, stop](char* buffer, size_t size) -> Result<size_t> {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return os_error(ECANCELED);
    for (;;) {
      ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      // A read that a signal interrupted before it got a byte is repeated. A short read needs no
      // loop, as the hash takes whatever count it is given.
      if (errno != EINTR) return os_error(errno);
    }
  });
}

Result<std::string> sha256_hex_of(const ByteReader& read) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return make_error("SHA-256 недоступен");
  }
  std::vector<char> buffer(BLOCK_SIZE);
  for (;;) {
    auto n = read(buffer.data(), buffer.size());
    if (!n) return std::move(n).take_error();
    if (*n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), *n) != 1) return make_error("SHA-256 недоступен");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return make_error("SHA-256 недоступен");

  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0x0A gives "0a" and keeps its leading zero.
    hex += HEX[digest[i] >> 4];
    hex += HEX[digest[i] & 0x0F];
  }
  return hex;
}

Result<std::string> sha256_bytes_hex(std::string_view bytes) {
  size_t at = 0;
  return sha256_hex_of([&](char* buffer, size_t size) -> Result<size_t> {
    // The offset never passes the size, so the subtraction cannot wrap. 70000 bytes come as 65536,
    // then 4464, then 0, which ends the hashing.
    const size_t n = std::min(size, bytes.size() - at);
    std::copy_n(bytes.data() + at, n, buffer);
    at += n;
    return n;
  });
}

}  // namespace launcher
