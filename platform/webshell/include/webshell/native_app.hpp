// What the backends on a desktop toolkit's main loop (GTK, Win32) share above App: calls onto the
// main thread, the loop's course (exit, restart), the wait of refuse_local_port, the tray icons'
// bookkeeping, the host of the page inbox and their parts' way into the protected core. Each backend
// brings its main queue, its loop, its native objects and its page inbox (declared last, so that no read
// ends after the rest of the app). For backends only.
#pragma once

#include <webshell/app.hpp>
#include <webshell/handover.hpp>
#include <webshell/page_inbox.hpp>

#include <vk/result.hpp>
#include <vk/thread_annotations.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webshell {

class NativeApp : public App, public InboxHost {
 public:
  // -- the backend's main queue; any thread --
  bool on_main_thread() const override = 0;
  // True from the moment the loop starts to end: dialogs and main-thread waits fail fast.
  virtual bool exiting() const = 0;
  // Runs `fn` on the main thread and waits for it; what `fn` throws is rethrown here. Fails once
  // the app is exiting (so a worker never waits on a main thread that is itself waiting at exit).
  virtual vk::Result<void> run_and_wait(const std::function<void()>& fn) = 0;
  // `f()` on the main thread, at once when called there.
  template <class R, class F>
  R call_main(F&& f) {
    if (on_main_thread()) return f();
    std::optional<R> out;
    auto r = run_and_wait([&] { out.emplace(f()); });
    VK_TRY(r);
    return std::move(*out);
  }
  AppHandle handle() { return shared_from_this(); }

  // A window was destroyed: drops it and ends the loop after the last window. Main thread.
  void window_gone(const std::string& label);
  // Main thread: what takes each tray icon off the desktop, by id (make_tray adds to it).
  std::map<std::string, std::function<void()>>& tray_retirers() { return tray_retirers_; }

  // -- App --
  void exit(int code) override;
  void restart() override;
  vk::Result<void> refuse_local_port(std::uint16_t port) override;
  vk::Result<std::shared_ptr<TrayIcon>> create_tray(TrayConfig config) override;
  bool remove_tray(const std::string& id) override;

  // Main thread; the backend's parts need the protected core.
  using App::dispatch_menu_event;
  using App::labels;
  void fire_window(Window& window, WindowEvent& event) { fire_window_event(window, event); }
  // A view's documents went (a new top document, the view closed): what they made or still send ends.
  void page_gone(const std::string& label) {
    forget_webview(label);
    page_inbox().documents_gone();
  }
  // The backend's page inbox.
  virtual PageInbox& page_inbox() = 0;
  vk::Result<std::filesystem::path> take_download(const std::string& name) { return download_destination(name); }
  std::optional<SchemeResponse> scheme(const std::string& scheme, const SchemeRequest& request) {
    return serve_scheme(scheme, request);
  }
  bool is_app_scheme(const std::string& scheme) const { return has_scheme(scheme); }
  const std::vector<Plugin>& plugin_list() const { return plugins(); }

 protected:
  using App::App;

  // run(), before start(): from now on exit() ends the loop.
  void loop_starts();
  // Once the loop has ended: the code exit() asked for (none when the last window closed), and
  // whether restart() asked for the program to start again.
  std::optional<int> exit_code() const;
  bool restart_asked() const;
  // Main thread: ends the loop if it runs.
  void quit_loop();
  // Main thread: the backend's part of ending its loop.
  virtual void end_loop() = 0;

  // The single-instance plug-in, if the builder added it.
  const plugin::SingleInstance* single_instance_plugin() const;
  // What a hand-over from a second launch does: `callback` on the main thread, while the app lives.
  std::function<void(Handover)> on_second_launch(SecondInstanceCallback callback);

  // Main thread: starts refusing `port` (refuse_local_port) and calls `answer` once that holds or
  // failed, possibly later.
  virtual void refuse_port_on_main(std::uint16_t port, std::function<void(vk::Result<void>)> answer) = 0;
  // The backend's tray icon for `config`, whose id the labels hold already.
  virtual vk::Result<std::shared_ptr<TrayIcon>> make_tray_icon(TrayConfig config) = 0;

 private:
  // -- InboxHost --
  bool post_to_main(std::function<void()> fn) final { return post(std::move(fn)).ok(); }
  std::optional<std::string> refusal(const Call& head) const final { return early_refusal(head); }
  void dispatch(Call call, Responder responder) final { handle_call(std::move(call), std::move(responder)); }
  vk::Result<std::shared_ptr<const PageLife>> document_life(const std::string& webview_label,
                                                            const std::string& document) final {
    return App::document_life(webview_label, document);
  }
  void document_gone(const Call& head) final { App::document_gone(head); }

  std::map<std::string, std::function<void()>> tray_retirers_;

  // The loop's course; whether waits and posts still work is the main queue's.
  mutable vk::Mutex loop_mu_;
  bool loop_running_ TS_GUARDED_BY(loop_mu_) = false;
  bool exit_asked_ TS_GUARDED_BY(loop_mu_) = false;
  std::optional<int> exit_code_ TS_GUARDED_BY(loop_mu_);
  bool restart_ TS_GUARDED_BY(loop_mu_) = false;
};

// What a backend's window or web view does with each call from its handle: `f()` on the main thread
// while the app lives and `present()` finds the native object there; else an error naming `what`
// ("window", "web view") and `label`.
template <class AppT, class Present, class F>
auto on_main_while(const std::weak_ptr<AppT>& weak_app, Present&& present, const char* what, const std::string& label,
                   F&& f) -> decltype(f()) {
  using R = decltype(f());
  auto app = weak_app.lock();
  if (!app) return R(vk::error("the application has ended"));
  return app->template call_main<R>([&]() -> R {
    if (!present()) return R(vk::error(std::string(what) + " not found: " + label));
    return f();
  });
}

}  // namespace webshell
