// How a task or a blocking call ended, carried from the thread that ran it to the one that waits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace vk::runtime::detail {

struct Unit {};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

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
boost::asio::awaitable<Outcome<Stored<T>>> capture(boost::asio::awaitable<T> task) {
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

}  // namespace vk::runtime::detail
