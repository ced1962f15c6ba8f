// Blocking calls (files, the OS) on the blocking pool, awaited from a task.
#pragma once

#include "vk/runtime/detail/outcome.hpp"
#include "vk/runtime/detail/parked.hpp"
#include "vk/runtime/task.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vk::runtime {

// Runs `fn` on the blocking pool and resumes the caller on its own executor (the worker pool) with
// fn's result or exception. Cancellation takes effect only while fn is still queued: a call that has
// started runs to its end, because fn may use the caller's frame. fn is destroyed before the caller
// resumes, whether it ran or was cancelled.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>>;

namespace detail {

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

}  // namespace detail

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

}  // namespace vk::runtime
