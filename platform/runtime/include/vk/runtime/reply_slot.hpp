// A one-shot reply slot: make_reply_slot<T>() gives a sender and a receiver.
// sender.send(v) delivers at most once and answers false when the receiver is gone;
// co_await receiver.wait() answers the value, or nullopt once the sender is dropped without sending.
#pragma once

#include "vk/runtime/detail/parked.hpp"
#include "vk/runtime/task.hpp"
#include "vk/thread_annotations.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace vk::runtime {

template <class T>
class ReplySender;
template <class T>
class ReplyReceiver;
template <class T>
using ReplySlot = std::pair<ReplySender<T>, ReplyReceiver<T>>;
template <class T>
ReplySlot<T> make_reply_slot();

namespace detail {

// Shared by the two ends of a reply slot.
template <class T>
struct ReplyState {
  using Handler = Parked<void(boost::system::error_code, std::optional<T>)>;
  vk::Mutex mutex;
  std::optional<T> value TS_GUARDED_BY(mutex);
  bool sender_alive TS_GUARDED_BY(mutex) = true;
  bool receiver_alive TS_GUARDED_BY(mutex) = true;
  bool sent TS_GUARDED_BY(mutex) = false;
  std::optional<Handler> waiting TS_GUARDED_BY(mutex);
  std::uint64_t wait_id TS_GUARDED_BY(mutex) = 0;  // tells a stale cancellation from the current wait
};

}  // namespace detail

template <class T>
class ReplySender {
 public:
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplySender() { close(); }

  // Delivers `value`; false when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!state_) return false;
    vk::MutexLock lock(state_->mutex);
    if (!state_->receiver_alive || state_->sent) return false;
    state_->sent = true;
    if (state_->waiting) {
      auto h = std::move(*state_->waiting);
      state_->waiting.reset();
      lock.unlock();
      detail::complete_later(std::move(h), boost::system::error_code(), std::optional<T>(std::move(value)));
    } else {
      state_->value.emplace(std::move(value));
    }
    return true;
  }

 private:
  template <class U>
  friend ReplySlot<U> make_reply_slot();
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    vk::MutexLock lock(state->mutex);
    state->sender_alive = false;
    if (!state->sent && state->waiting) {
      auto h = std::move(*state->waiting);
      state->waiting.reset();
      lock.unlock();
      detail::complete_later(std::move(h), boost::system::error_code(), std::optional<T>());
    }
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplyReceiver() { close(); }

  // The value; nullopt when the sender was dropped without sending, or the value was taken already.
  // A cancelled wait takes nothing: a value sent afterwards waits for the next wait().
  Task<std::optional<T>> wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<detail::ReplyState<T>> st) {
          if (!st) {
            detail::complete_later(std::move(handler), boost::system::error_code(), std::optional<T>());
            return;
          }
          vk::MutexLock lock(st->mutex);
          if (st->value) {
            std::optional<T> v = std::move(st->value);
            st->value.reset();
            lock.unlock();
            detail::complete_later(std::move(handler), boost::system::error_code(), std::move(v));
            return;
          }
          if (st->sent || !st->sender_alive || st->waiting) {
            // A second concurrent wait is a caller's fault; the first keeps its registration.
            boost::system::error_code ec;
            if (st->waiting) ec = boost::asio::error::already_started;
            lock.unlock();
            detail::complete_later(std::move(handler), ec, std::optional<T>());
            return;
          }
          const auto id = ++st->wait_id;
          st->waiting.emplace(std::move(handler));
          // Still under the lock: a sender may complete the wait as soon as it is released.
          auto slot = st->waiting->handler.get_cancellation_slot();
          if (slot.is_connected()) {
            std::weak_ptr<detail::ReplyState<T>> weak = st;
            slot.assign([weak, id](boost::asio::cancellation_type_t type) {
              auto s = weak.lock();
              if (!s || type == boost::asio::cancellation_type::none) return;
              vk::MutexLock l(s->mutex);
              if (!s->waiting || s->wait_id != id) return;
              auto h = std::move(*s->waiting);
              s->waiting.reset();
              l.unlock();
              detail::complete_aborted(std::move(h));
            });
          }
        },
        boost::asio::use_awaitable, state_);
  }

 private:
  template <class U>
  friend ReplySlot<U> make_reply_slot();
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    vk::MutexLock lock(state->mutex);
    state->receiver_alive = false;
    state->value.reset();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
ReplySlot<T> make_reply_slot() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return ReplySlot<T>(ReplySender<T>(state), ReplyReceiver<T>(state));
}

}  // namespace vk::runtime
