/*
 * Tells zstd data by its first four bytes, with a plain comparison, a blocking file check and a
 * coroutine that runs this check on a pool.
 */
#include "user/patcher/zstd_magic.hpp"

#include <cstring>
#include <exception>

#include "platform/file_io.hpp"
#include "user/runtime/blocking_call.hpp"

namespace launcher {

bool is_zstd_magic(std::string_view bytes) {
  return bytes.size() == kZstdFrameMagic.size() && std::memcmp(bytes.data(), kZstdFrameMagic.data(), 4) == 0;
}

bool zstd_magic_job(const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::File::Mode::Read);
  if (!file) return false;
  char head[4];
  auto n = file->read(head, sizeof head);
  // Only the bytes read are compared, so a shorter file gives false without looking at unset bytes
  // of `head`.
  return n.ok() && is_zstd_magic(std::string_view(head, *n));
}

asio::awaitable<bool> is_zstd_file(asio::thread_pool& pool, std::filesystem::path path) {
  try {
    co_return co_await run_blocking(pool, [&path] { return zstd_magic_job(path); });
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace launcher
