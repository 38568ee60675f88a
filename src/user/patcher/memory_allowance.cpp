/*
 * Counts the bytes handed out under one mutex and returns them through move-only shares. Each
 * share holds a shared pointer to its allowance, so the counter outlives the last share even when
 * the creator has let go of it.
 */
#include "user/patcher/memory_allowance.hpp"

#include <utility>

namespace launcher {

std::shared_ptr<MemoryAllowance> MemoryAllowance::make(uint64_t limit) {
  // Plain new, because make_shared cannot reach the private constructor.
  return std::shared_ptr<MemoryAllowance>(new MemoryAllowance(limit));
}

std::optional<MemoryAllowance::Share> MemoryAllowance::try_take(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // taken_ never exceeds limit_, so the subtraction cannot wrap, whereas taken_ + bytes could.
    // With limit 100 and 70 taken, 30 fits and 31 does not.
    if (bytes > limit_ - taken_) return std::nullopt;
    taken_ += bytes;
  }
  return Share(shared_from_this(), bytes);
}

uint64_t MemoryAllowance::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

void MemoryAllowance::give_back(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  taken_ -= bytes;
}

MemoryAllowance::Share::Share(std::shared_ptr<MemoryAllowance> allowance, uint64_t bytes)
    : allowance_(std::move(allowance)), bytes_(bytes) {}

MemoryAllowance::Share::Share(Share&& other) noexcept
    : allowance_(std::move(other.allowance_)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryAllowance::Share& MemoryAllowance::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    // The share held so far goes back first, or its bytes would stay counted for good.
    give_back();
    allowance_ = std::move(other.allowance_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

MemoryAllowance::Share::~Share() { give_back(); }

void MemoryAllowance::Share::give_back() {
  if (allowance_) allowance_->give_back(bytes_);
  allowance_.reset();
  bytes_ = 0;
}

}  // namespace launcher
