// A mutex for tasks: waiting for it suspends the task, never the thread.
#pragma once

#include "vk/runtime/task.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace vk::runtime {

class AsyncMutex;

namespace detail {
struct MutexState;

// An observer for tests: how many waiters are queued right now.
std::size_t queued_waiters(const AsyncMutex& m);
}  // namespace detail

// A FIFO asynchronous mutex: waiters get the lock in the order they asked for it. An unlock hands the
// lock straight to the first waiter, so try_lock never overtakes a queued task. A cancelled waiter
// leaves the queue and never ends up owning the lock. Destroying the mutex wakes queued waiters with
// operation_aborted; guards may outlive it.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;  // owns nothing
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock();  // releases early; does nothing when the guard owns nothing
    bool owns_lock() const noexcept { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  friend std::size_t detail::queued_waiters(const AsyncMutex& m);
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace vk::runtime
