#include "shared/blake3_digest.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/digest_text.hpp"
#include "shared/os_error.hpp"

namespace launcher {
namespace {

std::string finish_hex(blake3_hasher& hasher) {
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  return to_hex_lower(out, sizeof out);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Read buffers kept for reuse. A new buffer per file is faulted in and zeroed every time, which
// costs more than hashing a small file; one buffer per thread would stay on every pool thread that
// ever hashed. Reused buffers number at most the files hashed at once.
class ReadBuffers {
 public:
  using Buffer = std::unique_ptr<unsigned char[]>;

  Buffer take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        Buffer b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return Buffer(new unsigned char[kDigestReadBlockSize]);  // not zeroed: read() fills it
  }

  void give(Buffer b) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mutex_;
  std::vector<Buffer> free_;
};

ReadBuffers& read_buffers() {
  static ReadBuffers* buffers = new ReadBuffers;  // never destroyed: hashing may run during exit
  return *buffers;
}

class BufferLease {
 public:
  BufferLease() : buffer_(read_buffers().take()) {}
  ~BufferLease() { read_buffers().give(std::move(buffer_)); }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  unsigned char* get() const { return buffer_.get(); }

 private:
  ReadBuffers::Buffer buffer_;
};

}  // namespace

Result<std::string> blake3_file_hex(const std::filesystem::path& path, const std::atomic<bool>* stop) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below as not a regular file.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  // A folder opens fine, and a read loop over it would hash "nothing": refuse everything that
  // is not a regular file.
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  BufferLease buffer;
  for (;;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return os_error(ECANCELED);
    ssize_t n = ::read(fd.get(), buffer.get(), kDigestReadBlockSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    blake3_hasher_update(&hasher, buffer.get(), static_cast<size_t>(n));
  }
  return finish_hex(hasher);
}

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  return finish_hex(hasher);
}

}  // namespace launcher
