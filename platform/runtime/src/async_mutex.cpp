/*
 * Implements AsyncMutex on a shared wait list. lock() takes the mutex at once when it is free;
 * otherwise it parks its handler in a queued node. Guard::unlock() hands ownership straight to the
 * front node and leaves the flag set. Guards, nodes and cancellation handlers share MutexState, so
 * it can outlive the AsyncMutex. Cancellation handlers hold only weak pointers. Handlers are
 * completed after the internal lock is released.
 */
#include "vk/runtime/async_mutex.hpp"

#include "wait_list.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vk::runtime {
namespace detail {

using MutexHandler = Parked<void(boost::system::error_code, AsyncMutex::Guard)>;

// One parked lock() call. queued is true only while the node sits in waits, so pos is valid only
// then. unlock and cancellation both clear queued and take the handler under the lock, so at most
// one of them completes the wait.
struct MutexNode {
  std::optional<MutexHandler> handler;
  std::list<std::shared_ptr<MutexNode>>::iterator pos;
  bool queued = false;
};

struct MutexState : WaitList<MutexNode> {
  bool locked TS_GUARDED_BY(mutex) = false;  // invariant: no waits are queued unless locked
};

std::size_t queued_waiters(const AsyncMutex& m) { return m.state_->size(); }

}  // namespace detail

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

AsyncMutex::~AsyncMutex() {
  detail::close_waits(*state_, [](detail::MutexNode& node) { node.queued = false; });
}

// Moving state_ out makes a second unlock() a no-op and passes this reference on to the next
// owner's Guard. Example: with A then B queued, unlock completes A and locked stays true; A's
// unlock completes B; B's unlock finds the list empty and clears locked.
void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  auto state = std::move(state_);
  vk::MutexLock lock(state->mutex);
  if (state->waits.empty()) {
    state->locked = false;
    return;
  }
  // Hand over directly: the lock stays taken, so nobody can overtake the first waiter.
  auto node = state->waits.front();
  state->waits.pop_front();
  node->queued = false;
  auto h = std::move(*node->handler);
  node->handler.reset();
  lock.unlock();
  detail::complete_later(std::move(h), boost::system::error_code(), Guard(std::move(state)));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  vk::MutexLock lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code, Guard)>(
      [](auto handler, std::shared_ptr<detail::MutexState> st) {
        vk::MutexLock lock(st->mutex);
        if (st->closed) {
          lock.unlock();
          detail::complete_later(std::move(handler), boost::system::error_code(boost::asio::error::operation_aborted),
                                 Guard());
          return;
        }
        if (!st->locked) {
          st->locked = true;
          lock.unlock();
          detail::complete_later(std::move(handler), boost::system::error_code(), Guard(std::move(st)));
          return;
        }
        auto node = std::make_shared<detail::MutexNode>();
        node->handler.emplace(std::move(handler));
        node->queued = true;
        // pos lets the cancellation handler erase this node wherever it sits in the list.
        node->pos = st->waits.insert(st->waits.end(), node);
        // Still under the lock: an unlock may complete this wait as soon as it is released.
        auto slot = node->handler->handler.get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([weak_state = std::weak_ptr(st), weak_node = std::weak_ptr(node)](
                          boost::asio::cancellation_type_t type) {
            auto s = weak_state.lock();
            auto n = weak_node.lock();
            if (!s || !n || type == boost::asio::cancellation_type::none) return;
            vk::MutexLock l(s->mutex);
            if (!n->queued) return;  // already handed the lock, or woken otherwise
            s->waits.erase(n->pos);
            n->queued = false;
            auto h = std::move(*n->handler);
            n->handler.reset();
            l.unlock();
            detail::complete_aborted(std::move(h));
          });
        }
      },
      boost::asio::use_awaitable, state_);
}

}  // namespace vk::runtime
