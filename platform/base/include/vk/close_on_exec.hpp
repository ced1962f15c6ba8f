// Descriptors that must not outlive an exec: whatever a library opened without close-on-exec is
// marked so before the process starts another program or replaces itself.
#pragma once

#if defined(__linux__)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vk {

// Marks every descriptor from `first` on close-on-exec. Async-signal-safe (between fork and exec).
inline void close_on_exec_from(int first) noexcept {
#if defined(__linux__)
#if defined(SYS_close_range)
  constexpr unsigned kCloseRangeCloexec = 4;  // CLOSE_RANGE_CLOEXEC, Linux 5.11
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, kCloseRangeCloexec) == 0) return;
#endif
  // Older kernels: one call per possible descriptor, up to the limit.
  rlimit lim{};
  long last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 1048576)
    last = static_cast<long>(lim.rlim_cur);
  for (long fd = first; fd < last; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
#else
  (void)first;
#endif
}

}  // namespace vk
