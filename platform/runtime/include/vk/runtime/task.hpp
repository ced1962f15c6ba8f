// Tasks and the pools that run them.
//
// - A worker pool runs every command body and background task (spawn).
// - A blocking pool runs file and OS calls (run_blocking) so workers never stall.
// - block_on runs a task from a thread outside the pools and waits for its result.
#pragma once

#include "vk/runtime/detail/outcome.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <exception>
#include <future>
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

namespace detail {
bool on_worker_thread();
}  // namespace detail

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

}  // namespace vk::runtime
