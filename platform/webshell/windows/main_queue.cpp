#include "main_queue.hpp"

#include "window_class.hpp"

#include <webshell/guarded.hpp>
#include <webshell/main_call.hpp>

#include <utility>
#include <vector>

namespace webshell::windows {
namespace {

constexpr UINT kWake = WM_APP + 1;
constexpr wchar_t kQueueClass[] = L"VorkelMainQueue";

// Owned by the closure run_and_wait hands to the loop: when the closure is destroyed without having
// run (the loop ended), it tells the waiter.
struct DropNotice {
  std::shared_ptr<MainCall> call;
  explicit DropNotice(std::shared_ptr<MainCall> c) : call(std::move(c)) {}
  ~DropNotice() { call->drop(); }
};

}  // namespace

MainQueue::MainQueue() : main_id_(std::this_thread::get_id()) {
  static const ATOM registered = register_window_class(kQueueClass, &MainQueue::window_proc);
  (void)registered;
  window_ = ::CreateWindowExW(0, kQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ::GetModuleHandleW(nullptr),
                              this);
}

MainQueue::~MainQueue() {
  set_ended();
  if (window_ && on_main_thread()) ::DestroyWindow(window_);
}

bool MainQueue::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

void MainQueue::set_exiting() {
  vk::MutexLock lock(mu_);
  exiting_ = true;
}

void MainQueue::set_ended() {
  std::deque<std::function<void()>> dropped;
  {
    vk::MutexLock lock(mu_);
    exiting_ = ended_ = true;
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: a closure's captures may post or wait.
}

bool MainQueue::exiting() const {
  vk::MutexLock lock(mu_);
  return exiting_ || ended_;
}

vk::Result<void> MainQueue::post(std::function<void()> fn) {
  bool wake = false;
  {
    vk::MutexLock lock(mu_);
    if (ended_) return vk::error("the event loop has ended");
    if (window_ == nullptr) return vk::error("the event loop has no window to post to");
    // One wake-up stands for everything queued: a thread's message queue holds at most 10,000 posts.
    wake = queue_.empty();
    queue_.push_back(std::move(fn));
  }
  if (wake) ::PostMessageW(window_, kWake, 0, 0);
  return {};
}

void MainQueue::run_one() {
  std::function<void()> fn;
  bool more = false;
  {
    vk::MutexLock lock(mu_);
    if (queue_.empty()) return;
    fn = std::move(queue_.front());
    queue_.pop_front();
    more = !queue_.empty();
  }
  // The next wake-up goes before this closure runs: a modal loop the closure starts (a menu, a
  // dialog) then still serves the queue.
  if (more) ::PostMessageW(window_, kWake, 0, 0);
  guarded("posted task", fn);
}

void MainQueue::drain() {
  while (true) {
    {
      vk::MutexLock lock(mu_);
      if (queue_.empty()) return;
    }
    run_one();
  }
}

vk::Result<void> MainQueue::run_and_wait(const std::function<void()>& fn) {
  if (exiting()) return vk::error("the application is exiting");
  auto call = std::make_shared<MainCall>();
  auto notice = std::make_shared<DropNotice>(call);
  VK_TRY(post([call, notice, &fn] { call->run(fn); }));
  notice.reset();
  return call->wait([this] { return exiting(); });
}

LRESULT CALLBACK MainQueue::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = window_object<MainQueue>(window, message, lparam);
  if (message == kWake) {
    if (self) self->run_one();
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace webshell::windows
