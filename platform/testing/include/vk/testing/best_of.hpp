// Benchmarks time a step several times and keep the fastest run: the least disturbed one is the
// closest to the code's own speed on a shared machine.
#pragma once

#include <algorithm>
#include <chrono>
#include <type_traits>

namespace vk::testing {

// Seconds of the fastest of `runs` calls of `timed`. `before` runs ahead of each call, untimed
// (e.g. removing the last run's output). A `timed` that returns false ends it with -1.
template <class Timed, class Before>
double best_seconds(int runs, Timed&& timed, Before&& before) {
  using Clock = std::chrono::steady_clock;
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    before();
    const auto t0 = Clock::now();
    if constexpr (std::is_same_v<std::invoke_result_t<Timed&>, bool>) {
      if (!timed()) return -1;
    } else {
      timed();
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

template <class Timed>
double best_seconds(int runs, Timed&& timed) {
  return best_seconds(runs, timed, [] {});
}

template <class Timed>
double best_ms(int runs, Timed&& timed) {
  return 1000 * best_seconds(runs, timed);
}

}  // namespace vk::testing
