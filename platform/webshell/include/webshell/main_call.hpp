// One closure a thread hands to the main loop and waits for (the backends' run_and_wait): the loop
// runs it or drops it unrun; the waiter gives up when the application starts exiting, as the main
// thread may then sit in the exit hook waiting for that very thread.
#pragma once

#include <vk/result.hpp>
#include <vk/thread_annotations.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <utility>

namespace webshell {

class MainCall {
 public:
  // On the main thread: runs `body` unless the waiter has given up; what body throws reaches the
  // waiter. Whatever body holds should go before it returns, so it goes before the waiter resumes.
  template <class F>
  void run(F&& body) {
    vk::MutexLock lock(mu_);
    if (abandoned_) return;
    try {
      body();
    } catch (...) {
      thrown_ = std::current_exception();
    }
    done_ = true;
    cv_.notify_all();
  }

  // The loop let the closure go without running it (it ended).
  void drop() {
    vk::MutexLock lock(mu_);
    if (!done_) dropped_ = true;
    cv_.notify_all();
  }

  // On the waiting thread: until the call ran or was dropped, or `exiting()` says to give up.
  template <class Exiting>
  vk::Result<void> wait(Exiting&& exiting) {
    vk::MutexLock lock(mu_);
    while (true) {
      if (!done_ && !dropped_) lock.wait_for(cv_, std::chrono::milliseconds(50));
      if (done_ || dropped_) {
        if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
        if (done_) return {};
        return vk::error("the application has ended");
      }
      if (exiting()) {
        abandoned_ = true;
        return vk::error("the application is exiting");
      }
    }
  }

 private:
  vk::Mutex mu_;
  std::condition_variable cv_;
  std::exception_ptr thrown_ TS_GUARDED_BY(mu_);
  bool done_ TS_GUARDED_BY(mu_) = false;
  bool dropped_ TS_GUARDED_BY(mu_) = false;
  bool abandoned_ TS_GUARDED_BY(mu_) = false;
};

}  // namespace webshell
