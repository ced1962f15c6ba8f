#include "main_queue.hpp"

#include <webshell/guarded.hpp>

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <utility>

namespace webshell::gtk {
namespace {

// One closure run_and_wait hands to the loop; the destroy notify tells the waiter when it never ran.
struct Pending {
  explicit Pending(std::function<void()> f) : fn(std::move(f)) {}

  vk::Mutex mu;
  std::condition_variable cv;
  std::function<void()> fn TS_GUARDED_BY(mu);
  std::exception_ptr thrown TS_GUARDED_BY(mu);
  bool done TS_GUARDED_BY(mu) = false;
  bool dropped TS_GUARDED_BY(mu) = false;
  bool abandoned TS_GUARDED_BY(mu) = false;
};

}  // namespace

MainQueue::MainQueue() : main_id_(std::this_thread::get_id()) {}

bool MainQueue::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

void MainQueue::set_exiting() {
  vk::MutexLock lock(mu_);
  exiting_ = true;
}

void MainQueue::set_ended() {
  vk::MutexLock lock(mu_);
  exiting_ = ended_ = true;
}

bool MainQueue::exiting() const {
  vk::MutexLock lock(mu_);
  return exiting_ || ended_;
}

vk::Result<void> MainQueue::post(std::function<void()> fn) {
  {
    vk::MutexLock lock(mu_);
    if (ended_) return vk::error("the event loop has ended");
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded("posted task", *static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return {};
}

vk::Result<void> MainQueue::run_and_wait(const std::function<void()>& fn) {
  if (exiting()) return vk::error("the application is exiting");
  auto pending = std::make_shared<Pending>(fn);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& p = *static_cast<std::shared_ptr<Pending>*>(data);
        vk::MutexLock lock(p->mu);
        if (!p->abandoned) {
          try {
            p->fn();
          } catch (...) {
            p->thrown = std::current_exception();
          }
          p->fn = nullptr;  // what the closure holds goes before the waiter resumes
          p->done = true;
          p->cv.notify_all();
        }
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Pending>(pending),
      [](gpointer data) {
        auto* p = static_cast<std::shared_ptr<Pending>*>(data);
        {
          vk::MutexLock lock((*p)->mu);
          if (!(*p)->done) (*p)->dropped = true;
          (*p)->cv.notify_all();
        }
        delete p;
      });
  vk::MutexLock lock(pending->mu);
  while (true) {
    if (!pending->done && !pending->dropped) lock.wait_for(pending->cv, std::chrono::milliseconds(50));
    if (pending->done || pending->dropped) {
      if (pending->thrown) std::rethrow_exception(std::exchange(pending->thrown, nullptr));
      if (pending->done) return {};
      return vk::error("the application has ended");
    }
    // The main thread may now sit in the exit hook waiting for this very thread.
    if (exiting()) {
      pending->abandoned = true;
      return vk::error("the application is exiting");
    }
  }
}

}  // namespace webshell::gtk
