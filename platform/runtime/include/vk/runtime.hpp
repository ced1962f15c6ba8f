// The asynchronous run time: Asio thread pools driven by C++20 coroutines.
//
// - A worker pool runs every command body and background task (spawn).
// - A blocking pool runs file and OS calls (run_blocking) so workers never stall.
// - block_on runs a task from a thread outside the pools and waits for its result.
// Every awaitable here honours Asio's per-operation cancellation, so with_timeout can abandon it and
// leaves nothing registered behind.
//
// Thread-safety: every function and type here is thread-safe unless it says otherwise.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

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
// programming error. shutdown() stops and joins them (idempotent); tests may start again afterwards.
void start(Options options = {});
void shutdown();
bool started();

Executor worker_executor();
Executor blocking_executor();

// Runs `task` detached on the worker pool. An escaping exception is written to stderr as one line.
void spawn(Task<void> task);

// Runs `task` on the worker pool and blocks the calling thread until it ends; rethrows its exception.
// Must not be called from a pool thread.
template <class T>
T block_on(Task<T> task);

// Runs `fn` on the blocking pool and resumes the caller on the worker pool with its result or exception.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>>;

Task<void> sleep_for(Clock::duration d);

// Runs `task`; if it has not finished after `d`, cancels it and answers nullopt.
template <class T>
Task<std::optional<T>> with_timeout(Clock::duration d, Task<T> task);
Task<bool> with_timeout(Clock::duration d, Task<void> task);  // false on time-out

// A FIFO asynchronous mutex: waiters get the lock in the order they asked for it.
class AsyncMutex {
 public:
  class Guard;  // movable; unlocks on destruction
  AsyncMutex();
  ~AsyncMutex();
  Task<Guard> lock();
  std::optional<Guard> try_lock();
  // (details in the implementation header)
};

// A wake-all notifier: notify_all wakes every waiter registered at that moment and keeps nothing
// for later ones. Register while holding the lock that guards the condition, then release it, then wait:
//   auto w = notifier.prepare();   // registered now
//   guard.unlock();
//   co_await w.wait();             // woken even if notify_all ran in between
class Notifier {
 public:
  class Waiter;  // movable; dropping it unregisters
  Waiter prepare();
  void notify_all();
};

// A one-shot reply slot: make_reply_slot<T>() gives a sender and a receiver.
// sender.send(v) delivers at most once and answers false when the receiver is gone;
// co_await receiver.wait() answers the value, or nullopt once the sender is dropped without sending.
template <class T>
struct ReplySlot;  // make_reply_slot<T>() -> std::pair<ReplySender<T>, ReplyReceiver<T>>

// A one-permit guard that is only ever tried: try_acquire() answers a permit or nullopt at once.
class OnePermit {
 public:
  class Permit;  // movable; releases on destruction
  std::optional<Permit> try_acquire();
};

}  // namespace vk::runtime
