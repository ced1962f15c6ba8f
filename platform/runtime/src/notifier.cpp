/*
 * Implements Notifier on a shared wait list with one node per Waiter. prepare() registers a node
 * under the internal mutex. notify_all() unregisters every registered node, marks it notified and
 * completes the handlers of those already parked, so a Waiter that waits afterwards finds notified
 * set and completes at once. A node's handler is set only from wait() until its completion.
 * Cancellation, release() and notify_all each take it under the mutex, and whichever takes it
 * completes it, once.
 */
#include "vk/runtime/notifier.hpp"

#include "wait_list.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace vk::runtime {
namespace detail {

using NotifierHandler = Parked<void(boost::system::error_code)>;

// registered means the node is in waits and pos is valid. notified is set by notify_all and never
// cleared, so it survives unregistration.
struct NotifierNode {
  std::optional<NotifierHandler> handler;  // set while a wait is parked
  std::list<std::shared_ptr<NotifierNode>>::iterator pos;
  bool registered = false;
  bool notified = false;
};

struct NotifierState : WaitList<NotifierNode> {};

std::size_t registered_waiters(const Notifier& n) { return n.state_->size(); }

}  // namespace detail

Notifier::Notifier() : state_(std::make_shared<detail::NotifierState>()) {}

// Nodes are unregistered without being marked notified, so a later wait() on them sees neither
// flag and fails with operation_aborted.
Notifier::~Notifier() {
  detail::close_waits(*state_, [](detail::NotifierNode& node) { node.registered = false; });
}

Notifier::Waiter Notifier::prepare() {
  auto node = std::make_shared<detail::NotifierNode>();
  vk::MutexLock lock(state_->mutex);
  node->registered = true;
  node->pos = state_->waits.insert(state_->waits.end(), node);
  return Waiter(state_, std::move(node));
}

void Notifier::notify_all() {
  std::vector<detail::NotifierHandler> woken;
  {
    vk::MutexLock lock(state_->mutex);
    woken = detail::take_parked(state_->waits, [](detail::NotifierNode& node) {
      node.registered = false;
      node.notified = true;
    });
  }
  for (auto& h : woken) detail::complete_later(std::move(h), boost::system::error_code());
}

Notifier::Waiter::Waiter(std::shared_ptr<detail::NotifierState> state, std::shared_ptr<detail::NotifierNode> node)
    : state_(std::move(state)), node_(std::move(node)) {}

Notifier::Waiter& Notifier::Waiter::operator=(Waiter&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    node_ = std::move(other.node_);
  }
  return *this;
}

Notifier::Waiter::~Waiter() { release(); }

void Notifier::Waiter::release() {
  if (!node_) return;
  std::optional<detail::NotifierHandler> parked;
  {
    vk::MutexLock lock(state_->mutex);
    if (node_->registered) {
      state_->waits.erase(node_->pos);
      node_->registered = false;
    }
    if (node_->handler) {
      parked.emplace(std::move(*node_->handler));
      node_->handler.reset();
    }
  }
  if (parked) detail::complete_aborted(std::move(*parked));
  node_.reset();
  state_.reset();
}

// Trace: notified gives an empty error code at once. Registered with no handler parks. A handler
// already set gives already_started, and the first wait stays parked. Neither flag set gives
// operation_aborted. A moved-from Waiter has no node and gets bad_descriptor.
Task<void> Notifier::Waiter::wait() {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<detail::NotifierState> st, std::shared_ptr<detail::NotifierNode> node) {
        if (!node) {
          detail::complete_later(std::move(handler), boost::system::error_code(boost::asio::error::bad_descriptor));
          return;
        }
        vk::MutexLock lock(st->mutex);
        if (node->notified || !node->registered || node->handler) {
          boost::system::error_code ec;
          if (node->handler) {
            ec = boost::asio::error::already_started;
          } else if (!node->notified) {
            ec = boost::asio::error::operation_aborted;  // cancelled earlier, or the notifier is gone
          }
          lock.unlock();
          detail::complete_later(std::move(handler), ec);
          return;
        }
        node->handler.emplace(std::move(handler));
        // Still under the lock: notify_all may complete this wait as soon as it is released.
        auto slot = node->handler->handler.get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([weak_state = std::weak_ptr(st), weak_node = std::weak_ptr(node)](
                          boost::asio::cancellation_type_t type) {
            auto s = weak_state.lock();
            auto n = weak_node.lock();
            if (!s || !n || type == boost::asio::cancellation_type::none) return;
            vk::MutexLock l(s->mutex);
            // A missing handler means notify_all, release or the destructor took it first.
            if (!n->handler) return;  // already woken
            if (n->registered) {
              s->waits.erase(n->pos);
              n->registered = false;
            }
            auto h = std::move(*n->handler);
            n->handler.reset();
            l.unlock();
            detail::complete_aborted(std::move(h));
          });
        }
      },
      boost::asio::use_awaitable, state_, node_);
}

}  // namespace vk::runtime
