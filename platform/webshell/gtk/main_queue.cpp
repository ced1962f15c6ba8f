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
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;
  std::exception_ptr thrown;
  bool done = false;
  bool dropped = false;
  bool abandoned = false;
};

}  // namespace

MainQueue::MainQueue() : main_id_(std::this_thread::get_id()) {}

bool MainQueue::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

void MainQueue::set_exiting() {
  std::lock_guard lock(mu_);
  exiting_ = true;
}

void MainQueue::set_ended() {
  std::lock_guard lock(mu_);
  exiting_ = ended_ = true;
}

bool MainQueue::exiting() const {
  std::lock_guard lock(mu_);
  return exiting_ || ended_;
}

vk::Result<void> MainQueue::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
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
  auto pending = std::make_shared<Pending>();
  pending->fn = fn;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& p = *static_cast<std::shared_ptr<Pending>*>(data);
        std::lock_guard lock(p->mu);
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
          std::lock_guard lock((*p)->mu);
          if (!(*p)->done) (*p)->dropped = true;
          (*p)->cv.notify_all();
        }
        delete p;
      });
  std::unique_lock lock(pending->mu);
  while (true) {
    if (pending->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return pending->done || pending->dropped; })) {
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
