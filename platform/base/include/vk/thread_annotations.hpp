// Locks that Clang checks (-Wthread-safety): a field marked TS_GUARDED_BY(m) is touched only with
// m held, a function marked TS_REQUIRES(m) is entered with it. Other compilers see plain mutexes.
//
// The analysis looks at one function at a time: a lambda is a function of its own, so a lambda that
// runs under a caller's lock says so with TS_REQUIRES, and condition waits are written as loops in
// the function that holds the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TS_ATTRIBUTE(x) __attribute__((x))
#else
#define TS_ATTRIBUTE(x)
#endif

#define TS_CAPABILITY(x) TS_ATTRIBUTE(capability(x))
#define TS_SCOPED_CAPABILITY TS_ATTRIBUTE(scoped_lockable)
#define TS_GUARDED_BY(x) TS_ATTRIBUTE(guarded_by(x))
#define TS_PT_GUARDED_BY(x) TS_ATTRIBUTE(pt_guarded_by(x))
#define TS_REQUIRES(...) TS_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define TS_EXCLUDES(...) TS_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define TS_ACQUIRE(...) TS_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define TS_RELEASE(...) TS_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TS_RETURN_CAPABILITY(x) TS_ATTRIBUTE(lock_returned(x))
#define TS_NO_ANALYSIS TS_ATTRIBUTE(no_thread_safety_analysis)

namespace vk {

class TS_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TS_ACQUIRE() { mutex_.lock(); }
  void unlock() TS_RELEASE() { mutex_.unlock(); }
  // For MutexLock only.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds `mutex` for its scope; may let it go and take it again, and waits on condition variables.
class TS_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TS_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() TS_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() TS_ACQUIRE() { lock_.lock(); }
  void unlock() TS_RELEASE() { lock_.unlock(); }
  // Lets the mutex go while waiting; to the analysis it stays held.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <typename Clock, typename Duration>
  void wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline) {
    cv.wait_until(lock_, deadline);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Lets a held `mutex` go for its scope and takes it back at the end.
class TS_SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex& mutex) TS_RELEASE(mutex) : mutex_(mutex) { mutex_.unlock(); }
  ~MutexUnlock() TS_RELEASE() { mutex_.lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace vk
