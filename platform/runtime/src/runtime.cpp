/*
 * Owns the process-wide worker and blocking thread pools through a global pointer guarded by a
 * mutex. On top of them it implements start, shutdown, spawn, sleep_for, the void with_timeout and
 * the logging of task failures. shutdown() stops and joins the pools, then keeps them in a list
 * that is never freed. Executors are looked up from the current pools on each call. The file also
 * carries AsyncMutex and Notifier versions built on a std::mutex, their own list and a closed
 * flag.
 */
#include "vk/runtime.hpp"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdio>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace vk::runtime {
namespace {

struct Pools {
  Pools(unsigned workers, unsigned blocking) : worker(workers), blocking_pool(blocking) {}
  boost::asio::thread_pool worker;
  boost::asio::thread_pool blocking_pool;
};

std::mutex g_pools_mutex;
Pools* g_pools = nullptr;  // guarded by g_pools_mutex

// Stopped pools are kept, never destroyed: a task parked in a notifier or mutex may still post to its
// executor after shutdown, and posting to a stopped pool is harmless while posting to a destroyed one
// is not. Reachable from a global, so leak checkers stay quiet.
std::vector<Pools*>* g_retired = new std::vector<Pools*>();

// The reference stays usable after the lock is released because shutdown keeps stopped pools in
// g_retired instead of deleting them.
Pools& pools() {
  std::lock_guard lock(g_pools_mutex);
  if (g_pools == nullptr) throw std::logic_error("the run time is not started");
  return *g_pools;
}

// Example: a message "a\nb" becomes "a b".
std::string one_line(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

}  // namespace

// Example: workers 0 on a machine whose hardware_concurrency is 1 (or 0) gives max(2, 1) = 2
// workers. blocking 0 is raised to 1.
void start(Options options) {
  std::lock_guard lock(g_pools_mutex);
  if (g_pools != nullptr) throw std::logic_error("the run time is already started");
  unsigned workers = options.workers != 0 ? options.workers : std::max(2u, std::thread::hardware_concurrency());
  g_pools = new Pools(workers, std::max(1u, options.blocking));
}

// The pointer is read under g_pools_mutex, but stopping and joining happen without it, so
// started() and executor lookups don't wait on threads winding down.
void shutdown() {
  // One shutdown at a time: the pools are joined outside the lock.
  static std::mutex shutting;
  std::lock_guard serial(shutting);
  Pools* p = nullptr;
  {
    std::lock_guard lock(g_pools_mutex);
    p = g_pools;
  }
  if (p == nullptr) return;
  // The pools stay current until their threads are joined: a handler still running posts to a stopped
  // pool (harmless), where finding none would throw out of its thread and end the process.
  p->worker.stop();
  p->blocking_pool.stop();
  p->worker.join();
  p->blocking_pool.join();
  // g_pools is cleared only after the join, and p is kept, so executors handed out earlier still
  // refer to live pools.
  std::lock_guard lock(g_pools_mutex);
  g_pools = nullptr;
  g_retired->push_back(p);
}

bool started() {
  std::lock_guard lock(g_pools_mutex);
  return g_pools != nullptr;
}

Executor worker_executor() { return pools().worker.get_executor(); }
Executor blocking_executor() { return pools().blocking_pool.get_executor(); }

// Detached: nothing awaits the task, and the completion handler only logs an exception that
// escaped it.
void spawn(Task<void> task) {
  boost::asio::co_spawn(worker_executor(), std::move(task), [](std::exception_ptr e) {
    if (e) detail::log_task_failure(e);
  });
}

// The timer runs on the calling coroutine's executor, so the wait resumes there. With
// use_awaitable, a cancelled wait throws out of async_wait.
Task<void> sleep_for(Clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// as_flag turns completion into true, so an empty optional can only mean the time-out.
Task<bool> with_timeout(Clock::duration d, Task<void> task) {
  auto finished = co_await with_timeout<bool>(d, detail::as_flag(std::move(task)));
  co_return finished.has_value();
}

namespace detail {

// Checks only the current worker pool. A blocking-pool thread, or a thread of a retired pool,
// reports false.
bool on_worker_thread() {
  std::lock_guard lock(g_pools_mutex);
  return g_pools != nullptr && g_pools->worker.get_executor().running_in_this_thread();
}

void log_task_failure(std::exception_ptr e) {
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = "unknown exception";
  }
  // One write, so concurrent failures do not interleave within a line.
  std::string line = "vorkel: background task failed: " + one_line(std::move(what)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------------------
// AsyncMutex

struct MutexNode;
using MutexHandler = Parked<void(boost::system::error_code, AsyncMutex::Guard)>;

struct MutexNode {
  std::optional<MutexHandler> handler;
  std::list<std::shared_ptr<MutexNode>>::iterator pos;
  bool queued = false;
};

// closed is set by the destructor. After that, lock() fails at once with operation_aborted instead
// of queuing.
struct MutexState {
  std::mutex mutex;
  bool locked = false;  // invariant: the queue is empty unless locked
  bool closed = false;
  std::list<std::shared_ptr<MutexNode>> queue;
};

}  // namespace detail

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

// Handlers are moved out under the lock and completed afterwards with operation_aborted and an
// empty Guard. Clearing queued makes a later cancellation return without erasing from the cleared
// queue.
AsyncMutex::~AsyncMutex() {
  std::vector<detail::MutexHandler> abandoned;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& node : state_->queue) {
      node->queued = false;
      abandoned.push_back(std::move(*node->handler));
      node->handler.reset();
    }
    state_->queue.clear();
  }
  for (auto& h : abandoned) {
    detail::complete_later(std::move(h), boost::system::error_code(boost::asio::error::operation_aborted), Guard());
  }
}

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  auto state = std::move(state_);
  std::unique_lock lock(state->mutex);
  if (state->queue.empty()) {
    state->locked = false;
    return;
  }
  // Hand over directly: the lock stays taken, so nobody can overtake the first waiter.
  auto node = state->queue.front();
  state->queue.pop_front();
  node->queued = false;
  auto h = std::move(*node->handler);
  node->handler.reset();
  lock.unlock();
  detail::complete_later(std::move(h), boost::system::error_code(), Guard(std::move(state)));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code, Guard)>(
      [](auto handler, std::shared_ptr<detail::MutexState> st) {
        std::unique_lock lock(st->mutex);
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
        node->pos = st->queue.insert(st->queue.end(), node);
        // Still under the lock: an unlock may complete this wait as soon as it is released.
        auto slot = node->handler->handler.get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([weak_state = std::weak_ptr(st), weak_node = std::weak_ptr(node)](
                          boost::asio::cancellation_type_t type) {
            auto s = weak_state.lock();
            auto n = weak_node.lock();
            if (!s || !n || type == boost::asio::cancellation_type::none) return;
            std::unique_lock l(s->mutex);
            // queued is false once unlock or the destructor has taken the handler, and pos may
            // then be stale.
            if (!n->queued) return;  // already handed the lock, or woken otherwise
            s->queue.erase(n->pos);
            n->queued = false;
            auto h = std::move(*n->handler);
            n->handler.reset();
            l.unlock();
            detail::complete_later(std::move(h), boost::system::error_code(boost::asio::error::operation_aborted),
                                   Guard());
          });
        }
      },
      boost::asio::use_awaitable, state_);
}

// ---------------------------------------------------------------------------------------------------
// Notifier

namespace detail {

using NotifierHandler = Parked<void(boost::system::error_code)>;

struct NotifierNode {
  std::optional<NotifierHandler> handler;  // set while a wait is parked
  std::list<std::shared_ptr<NotifierNode>>::iterator pos;
  bool registered = false;
  bool notified = false;
};

struct NotifierState {
  std::mutex mutex;
  bool closed = false;
  std::list<std::shared_ptr<NotifierNode>> waiters;
};

std::size_t registered_waiters(const Notifier& n) {
  std::lock_guard lock(n.state_->mutex);
  return n.state_->waiters.size();
}

std::size_t queued_waiters(const AsyncMutex& m) {
  std::lock_guard lock(m.state_->mutex);
  return m.state_->queue.size();
}

}  // namespace detail

Notifier::Notifier() : state_(std::make_shared<detail::NotifierState>()) {}

// Only parked nodes have a handler to abort. Nodes that are merely prepared are just unregistered,
// and their later wait() fails.
Notifier::~Notifier() {
  std::vector<detail::NotifierHandler> abandoned;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& node : state_->waiters) {
      node->registered = false;
      if (node->handler) {
        abandoned.push_back(std::move(*node->handler));
        node->handler.reset();
      }
    }
    state_->waiters.clear();
  }
  for (auto& h : abandoned) {
    detail::complete_later(std::move(h), boost::system::error_code(boost::asio::error::operation_aborted));
  }
}

Notifier::Waiter Notifier::prepare() {
  auto node = std::make_shared<detail::NotifierNode>();
  std::lock_guard lock(state_->mutex);
  node->registered = true;
  node->pos = state_->waiters.insert(state_->waiters.end(), node);
  return Waiter(state_, std::move(node));
}

// Example: A is parked and B is prepared but not waiting. A completes with success. B is marked
// notified, so its later wait() completes at once. C, prepared after this call, waits for the next
// notify_all.
void Notifier::notify_all() {
  std::vector<detail::NotifierHandler> woken;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& node : state_->waiters) {
      node->registered = false;
      node->notified = true;
      if (node->handler) {
        woken.push_back(std::move(*node->handler));
        node->handler.reset();
      }
    }
    state_->waiters.clear();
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

// Unregisters and aborts any parked wait. A moved-from Waiter has no node and returns at once.
void Notifier::Waiter::release() {
  if (!node_) return;
  std::optional<detail::NotifierHandler> parked;
  {
    std::lock_guard lock(state_->mutex);
    if (node_->registered) {
      state_->waiters.erase(node_->pos);
      node_->registered = false;
    }
    if (node_->handler) {
      parked.emplace(std::move(*node_->handler));
      node_->handler.reset();
    }
  }
  if (parked) {
    detail::complete_later(std::move(*parked), boost::system::error_code(boost::asio::error::operation_aborted));
  }
  node_.reset();
  state_.reset();
}

// A second wait after success also completes at once, because notified is never cleared.
Task<void> Notifier::Waiter::wait() {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<detail::NotifierState> st, std::shared_ptr<detail::NotifierNode> node) {
        if (!node) {
          detail::complete_later(std::move(handler), boost::system::error_code(boost::asio::error::bad_descriptor));
          return;
        }
        std::unique_lock lock(st->mutex);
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
            std::unique_lock l(s->mutex);
            if (!n->handler) return;  // already woken
            if (n->registered) {
              s->waiters.erase(n->pos);
              n->registered = false;
            }
            auto h = std::move(*n->handler);
            n->handler.reset();
            l.unlock();
            detail::complete_later(std::move(h), boost::system::error_code(boost::asio::error::operation_aborted));
          });
        }
      },
      boost::asio::use_awaitable, state_, node_);
}

}  // namespace vk::runtime
