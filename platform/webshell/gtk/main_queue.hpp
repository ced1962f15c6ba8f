// Closures carried to the main thread's GLib loop (the default main context).
//
// Caller code runs inside GLib callbacks here, so no exception may leave it: a posted closure's
// exception is reported on stderr; a closure run through run_and_wait hands its exception back to
// the waiting thread, which rethrows it. Thread-safe.
#pragma once

#include <vk/result.hpp>
#include <vk/thread_annotations.hpp>

#include <functional>
#include <thread>

namespace webshell::gtk {

class MainQueue {
 public:
  // The constructing thread is the main thread.
  MainQueue();

  bool on_main_thread() const;

  // The loop is ending: waits give up from now on (the main thread may be waiting for the waiter).
  void set_exiting();
  // The loop has ended: posting fails from now on.
  void set_ended();
  // True from set_exiting() or set_ended() on.
  bool exiting() const;

  // Runs `fn` on the main thread later. Fails once the loop has ended.
  vk::Result<void> post(std::function<void()> fn);
  // Runs `fn` on the main thread and waits for it; rethrows what `fn` threw. Fails when the app is
  // exiting (before or while waiting) or the loop dropped the closure unrun. Not on the main thread.
  vk::Result<void> run_and_wait(const std::function<void()>& fn);

 private:
  const std::thread::id main_id_;
  mutable vk::Mutex mu_;
  bool exiting_ TS_GUARDED_BY(mu_) = false;
  bool ended_ TS_GUARDED_BY(mu_) = false;
};

}  // namespace webshell::gtk
