/*
 * Sleeps on a timer bound to the caller's executor, and answers whether a void task finished
 * before its deadline.
 */
#include "vk/runtime/timeout.hpp"

namespace vk::runtime {

Task<void> sleep_for(Clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<bool> with_timeout(Clock::duration d, Task<void> task) {
  auto finished = co_await with_timeout<bool>(d, detail::as_flag(std::move(task)));
  co_return finished.has_value();
}

}  // namespace vk::runtime
