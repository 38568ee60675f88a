#pragma once
// Held by a job posted to a thread pool: calls `Ended` on the job's shared state when the job has
// run, and also when the pool drops it unrun (a pool destroyed with jobs still queued), so that
// nobody waits for a job that will not come.
#include <memory>
#include <utility>

namespace launcher {

template <class State, void (State::*Ended)()>
class PoolJobTicket {
 public:
  explicit PoolJobTicket(std::shared_ptr<State> state) : state_(std::move(state)) {}
  PoolJobTicket(PoolJobTicket&& other) noexcept = default;
  PoolJobTicket& operator=(PoolJobTicket&&) = delete;
  PoolJobTicket(const PoolJobTicket&) = delete;
  ~PoolJobTicket() {
    if (state_) ((*state_).*Ended)();
  }
  State& state() const { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace launcher
