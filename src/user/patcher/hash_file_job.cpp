#include "user/patcher/hash_file_job.hpp"

#include "shared/blake3_digest.hpp"
#include "shared/sha256_file.hpp"

namespace launcher {

Result<std::string> hash_file_job(const std::filesystem::path& path, DigestKind kind, const std::atomic<bool>* stop) {
  return kind == DigestKind::Blake3 ? blake3_file_hex(path, stop) : sha256_file_hex(path, stop);
}

}  // namespace launcher
