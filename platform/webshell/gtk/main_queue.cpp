/*
 * MainQueue carries closures from any thread to the GLib default main context as idle sources.
 * post is fire-and-forget: a heap copy of the closure runs once and is freed by the destroy
 * notify. run_and_wait shares a Pending between the source and the waiter. If the source is
 * removed unrun, the destroy notify drops the MainCall, which wakes the waiter with a failure. One
 * mutex guards the two flags that run() sets as the loop ends.
 */
#include "main_queue.hpp"

#include <webshell/guarded.hpp>
#include <webshell/main_call.hpp>

#include <glib.h>

#include <memory>
#include <utility>

namespace webshell::gtk {
namespace {

// One closure run_and_wait hands to the loop; the destroy notify tells the waiter when it never ran.
struct Pending {
  explicit Pending(std::function<void()> f) : fn(std::move(f)) {}
  MainCall call;
  std::function<void()> fn;  // touched by the main thread only, once shared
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
    // Posting is refused only once ended. While exiting, posts still succeed so that run()'s
    // drains can run them.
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
        // exchange empties fn, so the closure and its captures are destroyed on the main thread as
        // it runs.
        p->call.run([&p] { std::exchange(p->fn, nullptr)(); });
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Pending>(pending),
      [](gpointer data) {
        auto* p = static_cast<std::shared_ptr<Pending>*>(data);
        (*p)->call.drop();
        delete p;
      });
  // The predicate lets a waiter stop waiting once the app starts exiting.
  return pending->call.wait([this] { return exiting(); });
}

}  // namespace webshell::gtk
