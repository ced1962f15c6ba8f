// Closures carried to the main thread's message loop through a message-only window.
//
// Closures run in the order posted, none is lost while the loop runs, none runs after it ended. A
// posted closure's exception is reported on stderr; a closure run through run_and_wait hands its
// exception back to the waiting thread. Thread-safe.
#pragma once

#include <vk/result.hpp>
#include <vk/thread_annotations.hpp>

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <thread>

namespace webshell::windows {

class MainQueue {
 public:
  // The constructing thread is the main thread; the window is made on it.
  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  bool on_main_thread() const;
  // The message-only window the queue's wake-ups go to.
  HWND window() const { return window_; }

  // The loop is ending: waits give up from now on (the main thread may be waiting for the waiter).
  void set_exiting();
  // The loop has ended: posting fails from now on, and what is still queued is dropped unrun.
  void set_ended();
  // True from set_exiting() or set_ended() on.
  bool exiting() const;

  // Runs `fn` on the main thread later. Fails once the loop has ended.
  vk::Result<void> post(std::function<void()> fn);
  // Runs `fn` on the main thread and waits for it; rethrows what `fn` threw. Fails when the app is
  // exiting (before or while waiting) or the closure was dropped unrun. Not on the main thread.
  vk::Result<void> run_and_wait(const std::function<void()>& fn);
  // Main thread: runs what is queued now (the loop's exit drains it this way).
  void drain();

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void run_one();

  // Set at construction, then only read.
  std::thread::id main_id_;
  HWND window_ = nullptr;

  mutable vk::Mutex mu_;
  std::deque<std::function<void()>> queue_ TS_GUARDED_BY(mu_);
  bool exiting_ TS_GUARDED_BY(mu_) = false;
  bool ended_ TS_GUARDED_BY(mu_) = false;
};

}  // namespace webshell::windows
