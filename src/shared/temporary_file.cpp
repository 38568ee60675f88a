#include "shared/temporary_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>

#include "shared/os_error.hpp"

namespace launcher {
namespace {

// Far more names than any folder holds leftovers of one process id; a bound, so that a folder
// that refuses every name with EEXIST (a broken file system) still ends the loop.
constexpr unsigned kMaxNameTries = 10000;

// A decimal number without sign or leading zero (but "0"), the whole of `text`.
std::optional<long long> plain_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

Result<TemporaryFile> create_temporary_file(const std::filesystem::path& stem, unsigned mode) {
  static std::atomic<unsigned long long> counter{0};
  const std::string prefix = stem.string() + "-" + std::to_string(::getpid()) + "-";
  int err = EEXIST;
  for (unsigned tries = 0; tries < kMaxNameTries; ++tries) {
    std::filesystem::path path = prefix + std::to_string(counter.fetch_add(1));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return TemporaryFile{fd, std::move(path)};
    err = errno;
    if (err != EEXIST && err != EINTR) break;
  }
  return os_error(err);
}

Result<TemporaryFile> create_temporary_file_for(const std::filesystem::path& target, unsigned mode) {
  std::filesystem::path stem = target;
  stem += ".tmp";
  return create_temporary_file(stem, mode);
}

std::optional<long long> temporary_file_process(std::string_view name, std::string_view stem_name) {
  if (!name.starts_with(stem_name) || name.size() <= stem_name.size() || name[stem_name.size()] != '-') {
    return std::nullopt;
  }
  std::string_view rest = name.substr(stem_name.size() + 1);
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto pid = plain_number(rest.substr(0, dash));
  if (!pid || *pid == 0 || !plain_number(rest.substr(dash + 1))) return std::nullopt;
  return pid;
}

}  // namespace launcher
