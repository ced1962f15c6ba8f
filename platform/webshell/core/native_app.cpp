/*
 * Holds the main loop's exit and restart state under loop_mu_ and hands work between threads. exit
 * records its code once and posts quit_loop, which ends the loop only after loop_starts has marked
 * it running. restart sets its flag and then exits with code 0. Other threads reach main-thread
 * work through post, run_and_wait and call_main.
 */
#include <webshell/native_app.hpp>

#include <chrono>
#include <condition_variable>
#include <utility>
#include <variant>

namespace webshell {

void NativeApp::window_gone(const std::string& label) {
  // As on any desktop: the loop ends with the last window.
  if (window_destroyed(label)) quit_loop();
}

void NativeApp::exit(int code) {
  {
    vk::MutexLock lock(loop_mu_);
    // Only the first request counts: later exit or restart calls keep its code and post no second
    // quit.
    if (exit_asked_) return;
    exit_asked_ = true;
    exit_code_ = code;
  }
  (void)post([this] { quit_loop(); });
}

void NativeApp::restart() {
  {
    vk::MutexLock lock(loop_mu_);
    restart_ = true;
  }
  exit(0);
}

void NativeApp::loop_starts() {
  vk::MutexLock lock(loop_mu_);
  loop_running_ = true;
}

std::optional<int> NativeApp::exit_code() const {
  vk::MutexLock lock(loop_mu_);
  return exit_code_;
}

bool NativeApp::restart_asked() const {
  vk::MutexLock lock(loop_mu_);
  return restart_;
}

void NativeApp::quit_loop() {
  {
    vk::MutexLock lock(loop_mu_);
    // Until loop_starts has run, quitting does nothing.
    if (!loop_running_) return;
  }
  end_loop();
}

const plugin::SingleInstance* NativeApp::single_instance_plugin() const {
  for (const auto& p : plugins())
    if (auto* si = std::get_if<plugin::SingleInstance>(&p)) return si;
  return nullptr;
}

std::function<void(Handover)> NativeApp::on_second_launch(SecondInstanceCallback callback) {
  // The handler holds the app only weakly, so a handover that comes after the app is gone, or with
  // an empty callback, is dropped.
  std::weak_ptr<NativeApp> weak = std::static_pointer_cast<NativeApp>(shared_from_this());
  return [weak, callback = std::move(callback)](Handover h) {
    auto app = weak.lock();
    if (!app || !callback) return;
    (void)app->post([weak, callback, h = std::move(h)] {
      if (auto a = weak.lock()) callback(a, h.argv, h.cwd);
    });
  };
}

vk::Result<void> NativeApp::refuse_local_port(std::uint16_t port) {
  if (on_main_thread()) return vk::error("refuse_local_port waits for the main thread; call it from another thread");
  struct Wait {
    vk::Mutex mu;
    std::condition_variable cv;
    std::optional<vk::Result<void>> out TS_GUARDED_BY(mu);
  };
  // Shared, so that the callback, which may run after this function has given up on exit, still
  // finds its mutex.
  auto wait = std::make_shared<Wait>();
  VK_TRY(run_and_wait([&] {
    refuse_port_on_main(port, [wait](vk::Result<void> r) {
      vk::MutexLock lock(wait->mu);
      wait->out = std::move(r);
      wait->cv.notify_all();
    });
  }));
  vk::MutexLock lock(wait->mu);
  while (!wait->out) {
    // Polls in 50 ms steps so that exiting() is noticed even if no answer ever comes.
    lock.wait_until(wait->cv, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    // The main thread may now sit in the exit hook waiting for this very thread.
    if (!wait->out && exiting()) return vk::error("the application is exiting");
  }
  return std::move(*wait->out);
}

vk::Result<std::shared_ptr<TrayIcon>> NativeApp::create_tray(TrayConfig config) {
  const std::string id = config.id;
  VK_TRY(labels().add_tray(id, config.on_menu_event));
  auto r = make_tray_icon(std::move(config));
  // Drops the label again when making the icon fails.
  if (!r) labels().remove_tray(id);
  return r;
}

bool NativeApp::remove_tray(const std::string& id) {
  auto removed = call_main<vk::Result<bool>>([&]() -> vk::Result<bool> {
    if (auto it = tray_retirers_.find(id); it != tray_retirers_.end()) {
      it->second();
      tray_retirers_.erase(it);
    }
    return labels().remove_tray(id);
  });
  return removed.ok() && removed.value();
}

}  // namespace webshell
