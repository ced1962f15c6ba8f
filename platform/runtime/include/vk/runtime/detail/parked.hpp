// Parking an asynchronous operation and resuming it later, on its own executor.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace vk::runtime::detail {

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
  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<Signature> handler;
};

// Resumes an operation on its own executor, never inline: the caller may hold a lock.
template <class Handler, class... Args>
void complete_later(Handler handler, Args... args) {
  boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
  boost::asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
}

template <class Signature, class... Args>
void complete_later(Parked<Signature> parked, Args... args) {
  boost::asio::post(parked.executor, [h = std::move(parked.handler), ... a = std::move(args)]() mutable {
    std::move(h)(std::move(a)...);
  });
}

// Resumes a parked wait with operation_aborted; whatever else it expects comes empty.
template <class... Rest>
void complete_aborted(Parked<void(boost::system::error_code, Rest...)> parked) {
  complete_later(std::move(parked), boost::system::error_code(boost::asio::error::operation_aborted), Rest()...);
}

}  // namespace vk::runtime::detail
