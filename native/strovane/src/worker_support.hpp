// What both GPU workers share about their waits.
#pragma once

#include <chrono>
#include <optional>

namespace zyr_strovane::worker {

// GPU work without a completion event, or beyond what one wait can hold, is polled this often.
inline constexpr auto poll_interval = std::chrono::milliseconds(1);
// A stopped worker looks at its outstanding work at least this often.
inline constexpr auto cleanup_interval = std::chrono::milliseconds(5);
// Once a wait or the timer has failed, every wait is a plain sleep of this length.
inline constexpr auto failed_wait_sleep = std::chrono::milliseconds(5);

inline void shorten(std::optional<std::chrono::nanoseconds>& timeout, std::chrono::nanoseconds value) {
  if (!timeout || value < *timeout) timeout = value;
}

}  // namespace zyr_strovane::worker
