// The process's limit on open descriptors: raised to the hard limit by a server that holds many
// sockets, and set back to what the process started with in every child it starts, so a child never
// inherits a limit it did not ask for (some programs size tables or select() sets by it).
#pragma once

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#endif

#include <vk/thread_annotations.hpp>

#include <atomic>
#include <cstddef>

namespace vk::descriptor_limit {

namespace detail {
// One raiser at a time. `original` is written once, under it, before `raised` publishes it; a child
// reads it through `raised` without the lock (no lock may be taken between fork and exec).
inline vk::Mutex mutex;
#if defined(__unix__) || defined(__APPLE__)
inline rlimit original{};
#endif
inline std::atomic<bool> raised{false};
}  // namespace detail

// Raises the soft limit to the hard limit; answers the limit now in force (0 when unknown or on
// systems without one). Thread-safe; the first call remembers the original limit.
inline std::size_t raise_to_hard() {
#if defined(__unix__) || defined(__APPLE__)
  vk::MutexLock lock(detail::mutex);
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return 0;
  if (!detail::raised.load(std::memory_order_relaxed)) {
    rlimit raised = now;
    raised.rlim_cur = now.rlim_max;
#if defined(__APPLE__)
    if (raised.rlim_cur > static_cast<rlim_t>(OPEN_MAX)) raised.rlim_cur = OPEN_MAX;
#endif
    if (raised.rlim_cur != now.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) != 0) return now.rlim_cur;
    detail::original = now;
    detail::raised.store(true, std::memory_order_release);
    now = raised;
  }
  return now.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(now.rlim_cur);
#else
  return 0;
#endif
}

// In a child between fork and exec (async-signal-safe), or right before a process replaces itself:
// puts back the limit the process started with. Nothing when it was never raised.
inline void restore_for_child() noexcept {
#if defined(__unix__) || defined(__APPLE__)
  if (detail::raised.load(std::memory_order_acquire)) ::setrlimit(RLIMIT_NOFILE, &detail::original);
#endif
}

}  // namespace vk::descriptor_limit
