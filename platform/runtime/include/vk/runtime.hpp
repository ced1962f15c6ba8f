// The asynchronous run time: Asio thread pools driven by C++20 coroutines.
//
// - A worker pool runs every command body and background task (spawn).
// - A blocking pool runs file and OS calls (run_blocking) so workers never stall.
// - block_on runs a task from a thread outside the pools and waits for its result.
// Every awaitable here honours Asio's per-operation cancellation, so with_timeout can abandon it and
// leaves nothing registered behind. A cancelled wait ends with boost::system::system_error
// (boost::asio::error::operation_aborted).
//
// Thread-safety: every function and type here is thread-safe unless it says otherwise.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vk::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;
using Clock = std::chrono::steady_clock;

struct Options {
  unsigned workers = 0;   // 0: the number of hardware threads, at least 2
  unsigned blocking = 8;  // threads of the blocking pool
};

// Starts the process-wide pools. Call once, from main, before any task exists; a second call is a
// programming error (std::logic_error). shutdown() stops and joins them (idempotent); tests may start
// again afterwards. Work still queued at shutdown never runs.
void start(Options options = {});
void shutdown();
bool started();

// Both throw std::logic_error when the pools are not started.
Executor worker_executor();
Executor blocking_executor();

// Runs `task` detached on the worker pool. An escaping exception is written to stderr as one line.
void spawn(Task<void> task);

// Runs `task` on the worker pool and blocks the calling thread until it ends; rethrows its exception.
// The task's frames are destroyed, and its value or exception is in the caller's hands, before this
// returns. Must not be called from a worker thread (std::logic_error: it would wait on itself).
template <class T>
T block_on(Task<T> task);

// Runs `fn` on the blocking pool and resumes the caller on its own executor (the worker pool) with
// fn's result or exception. Cancellation takes effect only while fn is still queued: a call that has
// started runs to its end, because fn may use the caller's frame. fn is destroyed before the caller
// resumes, whether it ran or was cancelled.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>>;

Task<void> sleep_for(Clock::duration d);

// Runs `task`; if it has not finished after `d`, cancels it and answers nullopt once it has wound up.
// A value the task still produces while being cancelled is answered, not lost (a reply that lands at
// the deadline counts). The task's own exception is rethrown unless the time-out cancelled it.
template <class T>
Task<std::optional<T>> with_timeout(Clock::duration d, Task<T> task);
Task<bool> with_timeout(Clock::duration d, Task<void> task);  // false on time-out

class AsyncMutex;
class Notifier;

namespace detail {
struct MutexState;
struct NotifierState;
struct NotifierNode;

// Observers for tests: how many waiters are registered or queued right now.
std::size_t registered_waiters(const Notifier& n);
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

// A one-shot reply slot: make_reply_slot<T>() gives a sender and a receiver.
// sender.send(v) delivers at most once and answers false when the receiver is gone;
// co_await receiver.wait() answers the value, or nullopt once the sender is dropped without sending.
template <class T>
class ReplySender;
template <class T>
class ReplyReceiver;
template <class T>
using ReplySlot = std::pair<ReplySender<T>, ReplyReceiver<T>>;
template <class T>
ReplySlot<T> make_reply_slot();

// A one-permit guard that is only ever tried: try_acquire() answers a permit or nullopt at once.
// The guard must outlive its permits.
class OnePermit {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class OnePermit;
    explicit Permit(OnePermit* owner) : owner_(owner) {}
    void release() noexcept {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->taken_.store(false, std::memory_order_release);
    }
    OnePermit* owner_;
  };

  OnePermit() = default;
  OnePermit(const OnePermit&) = delete;
  OnePermit& operator=(const OnePermit&) = delete;

  std::optional<Permit> try_acquire() noexcept {
    bool expected = false;
    if (!taken_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return std::nullopt;
    return Permit(this);
  }

 private:
  std::atomic<bool> taken_{false};
};

// ---------------------------------------------------------------------------------------------------
// Implementation of the templates.

namespace detail {

bool on_worker_thread();
void log_task_failure(std::exception_ptr e);

inline std::exception_ptr aborted() {
  return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

// A suspended operation: its completion handler and the executor it resumes on. (The erased
// handler's own executor type cannot be posted to, so the real one is kept beside it.)
template <class Signature>
struct Parked {
  template <class Handler>
    requires(!std::is_same_v<std::decay_t<Handler>, Parked>)
  explicit Parked(Handler&& h) : executor(boost::asio::get_associated_executor(h)), handler(std::forward<Handler>(h)) {}
  Executor executor;
  boost::asio::any_completion_handler<Signature> handler;
};

// Resumes an operation on its own executor, never inline: the caller may hold a lock.
template <class Handler, class... Args>
void complete_later(Handler handler, Args... args) {
  Executor ex = boost::asio::get_associated_executor(handler);
  boost::asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
}

template <class Signature, class... Args>
void complete_later(Parked<Signature> parked, Args... args) {
  boost::asio::post(parked.executor, [h = std::move(parked.handler), ... a = std::move(args)]() mutable {
    std::move(h)(std::move(a)...);
  });
}

struct Unit {};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

// How a task or a blocking call ended, handed from the thread that ran it to the one that waits.
// A move empties the source, so the copies Asio leaves behind on the running thread own nothing:
// the value and the exception end on the waiter's side.
template <class T>
struct Outcome {
  Outcome() = default;
  Outcome(Outcome&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : error(std::exchange(other.error, nullptr)), value(std::exchange(other.value, std::nullopt)) {}
  Outcome& operator=(Outcome&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    error = std::exchange(other.error, nullptr);
    value = std::exchange(other.value, std::nullopt);
    return *this;
  }

  std::exception_ptr error;
  std::optional<T> value;

  // Takes the value, or rethrows the exception. Only for an outcome that holds one of them.
  T take() {
    if (error) std::rethrow_exception(std::exchange(error, nullptr));
    T v = std::move(*value);
    value.reset();
    return v;
  }
};

// Runs `task` and answers how it ended; never throws, so nothing of an exception stays with the
// machinery that runs the task.
template <class T>
Task<Outcome<Stored<T>>> capture(Task<T> task) {
  Outcome<Stored<T>> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

inline Task<bool> as_flag(Task<void> task) {
  co_await std::move(task);
  co_return true;
}

// A task racing a timer. Everything but the start and the parent's cancellation runs on one strand,
// which serialises the cancellation signal with the task it cancels. The parent gets the task's
// outcome; one with neither value nor exception means the time-out.
template <class T>
struct TimeoutRace {
  using Handler = Parked<void(Outcome<T>)>;

  TimeoutRace(const Executor& ex, Clock::duration d) : strand(boost::asio::make_strand(ex)), timer(strand, d) {}

  boost::asio::strand<Executor> strand;
  boost::asio::steady_timer timer;
  boost::asio::cancellation_signal task_cancel;
  std::optional<Handler> parent;
  Outcome<T> task_outcome;
  bool task_done = false;
  bool timer_done = false;
  bool timed_out = false;         // the timer expired while the task still ran
  bool parent_cancelled = false;  // the awaiting task itself was cancelled

  void cancel_task() {
    if (!task_done) task_cancel.emit(boost::asio::cancellation_type::terminal);
  }

  void finish() {
    if (!task_done || !timer_done || !parent) return;
    Handler h = std::move(*parent);
    parent.reset();
    // Moved out: the race may outlive the awaiting task on the strand.
    Outcome<T> out = std::move(task_outcome);
    if (!out.value) {
      if (timed_out && !parent_cancelled) {
        out.error = nullptr;  // whatever the cancelled task threw, the answer is the time-out
      } else if (!out.error) {
        out.error = aborted();
      }
    }
    complete_later(std::move(h), std::move(out));
  }
};

template <class T>
Task<Outcome<T>> race_timeout(std::shared_ptr<TimeoutRace<T>> race, Task<T> task) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome<T>)>(
      [](auto handler, std::shared_ptr<TimeoutRace<T>> r, Task<T> t) {
        r->parent.emplace(std::move(handler));
        auto slot = r->parent->handler.get_cancellation_slot();
        if (slot.is_connected()) {
          std::weak_ptr<TimeoutRace<T>> weak = r;
          slot.assign([weak](boost::asio::cancellation_type_t type) {
            if (type == boost::asio::cancellation_type::none) return;
            if (auto rr = weak.lock()) {
              boost::asio::dispatch(rr->strand, [rr] {
                rr->parent_cancelled = true;
                rr->cancel_task();
                if (!rr->timer_done) rr->timer.cancel();
              });
            }
          });
        }
        boost::asio::post(r->strand, [r, t = std::move(t)]() mutable {
          boost::asio::co_spawn(
              r->strand, capture<T>(std::move(t)),
              boost::asio::bind_cancellation_slot(
                  r->task_cancel.slot(),
                  boost::asio::bind_executor(r->strand, [r](std::exception_ptr e, Outcome<T> out) {
                    r->task_done = true;
                    r->task_outcome = std::move(out);
                    // capture() catches everything; an exception here is Asio failing to run it.
                    if (e) r->task_outcome.error = std::move(e);
                    if (!r->timer_done) r->timer.cancel();
                    r->finish();
                  })));
          r->timer.async_wait(boost::asio::bind_executor(r->strand, [r](boost::system::error_code ec) {
            r->timer_done = true;
            if (!ec && !r->task_done) {
              r->timed_out = true;
              r->cancel_task();
            }
            r->finish();
          }));
          if (r->parent_cancelled) {  // cancelled before this ran
            r->cancel_task();
            r->timer.cancel();
          }
        });
      },
      boost::asio::use_awaitable, std::move(race), std::move(task));
}

// A call queued on the blocking pool. Whoever moves `state` out of queued owns the call and its
// completion, and destroys `fn` before completing: the caller may own what fn captured, so it is
// released before the caller runs again, never afterwards on another thread.
template <class R, class Fn>
struct BlockingJob {
  enum class State { queued, running, cancelled };
  explicit BlockingJob(Fn f) : fn(std::move(f)) {}
  std::atomic<State> state{State::queued};
  std::optional<Fn> fn;
  std::optional<Parked<void(Outcome<R>)>> handler;

  bool take(State to) {
    auto expected = State::queued;
    return state.compare_exchange_strong(expected, to);
  }
  void complete(Outcome<R> out) {
    fn.reset();
    auto h = std::move(*handler);
    handler.reset();
    complete_later(std::move(h), std::move(out));
  }
};

template <class R, class Fn>
Task<Outcome<R>> async_blocking(Fn fn) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome<R>)>(
      [](auto handler, Fn f) {
        using Job = BlockingJob<R, Fn>;
        auto job = std::make_shared<Job>(std::move(f));
        job->handler.emplace(std::move(handler));
        auto slot = job->handler->handler.get_cancellation_slot();
        if (slot.is_connected()) {
          std::weak_ptr<Job> weak = job;
          slot.assign([weak](boost::asio::cancellation_type_t type) {
            auto j = weak.lock();
            if (j && type != boost::asio::cancellation_type::none && j->take(Job::State::cancelled)) {
              Outcome<R> out;
              out.error = aborted();
              j->complete(std::move(out));
            }
          });
        }
        boost::asio::post(blocking_executor(), [job] {
          if (!job->take(Job::State::running)) return;
          Outcome<R> out;
          try {
            out.value.emplace((*job->fn)());
          } catch (...) {
            out.error = std::current_exception();
          }
          job->complete(std::move(out));
        });
      },
      boost::asio::use_awaitable, std::move(fn));
}

// Shared by the two ends of a reply slot.
template <class T>
struct ReplyState {
  using Handler = Parked<void(boost::system::error_code, std::optional<T>)>;
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool sent = false;
  std::optional<Handler> waiting;
  std::uint64_t wait_id = 0;  // tells a stale cancellation from the current wait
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
    std::unique_lock lock(state_->mutex);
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
    std::unique_lock lock(state->mutex);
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
          std::unique_lock lock(st->mutex);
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
              std::unique_lock l(s->mutex);
              if (!s->waiting || s->wait_id != id) return;
              auto h = std::move(*s->waiting);
              s->waiting.reset();
              l.unlock();
              detail::complete_later(std::move(h), boost::system::error_code(boost::asio::error::operation_aborted),
                                     std::optional<T>());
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
    std::unique_lock lock(state->mutex);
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

template <class T>
T block_on(Task<T> task) {
  if (detail::on_worker_thread()) throw std::logic_error("block_on called from a worker thread");
  std::promise<detail::Outcome<detail::Stored<T>>> done;
  auto finished = done.get_future();
  boost::asio::co_spawn(worker_executor(), detail::capture<T>(std::move(task)),
                        [p = std::move(done)](std::exception_ptr e, detail::Outcome<detail::Stored<T>> out) mutable {
                          // capture() catches everything; an exception here is Asio failing to run it.
                          if (e) out.error = std::move(e);
                          p.set_value(std::move(out));
                        });
  auto out = finished.get();
  if constexpr (std::is_void_v<T>) {
    out.take();
  } else {
    return out.take();
  }
}

template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto out = co_await detail::async_blocking<detail::Unit>([f = std::move(fn)]() mutable {
      f();
      return detail::Unit{};
    });
    out.take();
  } else {
    auto out = co_await detail::async_blocking<R>(std::move(fn));
    co_return out.take();
  }
}

template <class T>
Task<std::optional<T>> with_timeout(Clock::duration d, Task<T> task) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto race = std::make_shared<detail::TimeoutRace<T>>(ex, d);
  auto out = co_await detail::race_timeout<T>(std::move(race), std::move(task));
  if (out.error) std::rethrow_exception(std::exchange(out.error, nullptr));
  co_return std::move(out.value);
}

}  // namespace vk::runtime
