// Waiting for time: a pause, and a task bounded by a time-out.
#pragma once

#include "vk/runtime/detail/outcome.hpp"
#include "vk/runtime/detail/parked.hpp"
#include "vk/runtime/task.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace vk::runtime {

Task<void> sleep_for(Clock::duration d);

// Runs `task`; if it has not finished after `d`, cancels it and answers nullopt once it has wound up.
// A value the task still produces while being cancelled is answered, not lost (a reply that lands at
// the deadline counts). The task's own exception is rethrown unless the time-out cancelled it.
template <class T>
Task<std::optional<T>> with_timeout(Clock::duration d, Task<T> task);
Task<bool> with_timeout(Clock::duration d, Task<void> task);  // false on time-out

namespace detail {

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

}  // namespace detail

template <class T>
Task<std::optional<T>> with_timeout(Clock::duration d, Task<T> task) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto race = std::make_shared<detail::TimeoutRace<T>>(ex, d);
  auto out = co_await detail::race_timeout<T>(std::move(race), std::move(task));
  if (out.error) std::rethrow_exception(std::exchange(out.error, nullptr));
  co_return std::move(out.value);
}

}  // namespace vk::runtime
