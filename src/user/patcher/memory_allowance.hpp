#pragma once
// How many bytes of downloaded bodies a run holds in memory at once. A body that gets no share is
// taken the way a large one is (through its file), so the allowance bounds memory without making
// anything wait.
//
//   auto allowance = MemoryAllowance::make(24 << 20);
//   if (auto share = allowance->try_take(bytes)) { ... keep the body in memory while `share` lives ... }
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace launcher {

class MemoryAllowance : public std::enable_shared_from_this<MemoryAllowance> {
 public:
  static std::shared_ptr<MemoryAllowance> make(uint64_t limit);

  // A share of the allowance, given back when it is destroyed.
  class Share {
   public:
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();

   private:
    friend class MemoryAllowance;
    Share(std::shared_ptr<MemoryAllowance> allowance, uint64_t bytes);
    void give_back();
    std::shared_ptr<MemoryAllowance> allowance_;
    uint64_t bytes_ = 0;
  };

  // `bytes` of the allowance while that many are free, else nothing. Safe from any thread.
  std::optional<Share> try_take(uint64_t bytes);
  uint64_t taken() const;

 private:
  explicit MemoryAllowance(uint64_t limit) : limit_(limit) {}
  void give_back(uint64_t bytes);

  const uint64_t limit_;
  mutable std::mutex mutex_;
  uint64_t taken_ = 0;
};

}  // namespace launcher
