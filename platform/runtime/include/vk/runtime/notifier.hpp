// Waking every task that waits for a condition to change.
#pragma once

#include "vk/runtime/task.hpp"

#include <cstddef>
#include <memory>

namespace vk::runtime {

class Notifier;

namespace detail {
struct NotifierState;
struct NotifierNode;

// An observer for tests: how many waiters are registered right now.
std::size_t registered_waiters(const Notifier& n);
}  // namespace detail

// A wake-all notifier: notify_all wakes every waiter registered at that moment and keeps nothing
// for later ones. Register while holding the lock that guards the condition, then release it, then wait:
//   auto w = notifier.prepare();   // registered now
//   guard.unlock();
//   co_await w.wait();             // woken even if notify_all ran in between
// Destroying the notifier wakes its waiters with operation_aborted.
class Notifier {
 public:
  // One registration, for one wait. Movable; dropping it unregisters. A cancelled wait unregisters
  // too, and a later wait() on it fails at once with operation_aborted.
  class Waiter {
   public:
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&& other) noexcept;
    ~Waiter();
    Task<void> wait();  // completes at once when notify_all already ran after prepare()

   private:
    friend class Notifier;
    Waiter(std::shared_ptr<detail::NotifierState> state, std::shared_ptr<detail::NotifierNode> node);
    void release();
    std::shared_ptr<detail::NotifierState> state_;
    std::shared_ptr<detail::NotifierNode> node_;
  };

  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  Waiter prepare();   // never blocks beyond a short internal lock
  void notify_all();  // never blocks beyond a short internal lock; resumes waiters on their executors

 private:
  friend std::size_t detail::registered_waiters(const Notifier& n);
  std::shared_ptr<detail::NotifierState> state_;
};

}  // namespace vk::runtime
