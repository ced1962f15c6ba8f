// The Win32 backend's app, shared by its source files: the message loop, the registries it fills and
// the plug-in parts. Internal.
#pragma once

#include "engine.hpp"
#include "main_queue.hpp"

#include <webshell/app.hpp>

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webshell::windows {

class WinApp final : public App {
 public:
  WinApp(AppParts parts, std::shared_ptr<WebEngine> engine, std::vector<std::string> scheme_names = {});
  ~WinApp() override;

  // -- for the backend's parts --
  bool on_main_thread() const { return queue_.on_main_thread(); }
  // True from the moment the loop starts to end: dialogs and main-thread waits fail fast.
  bool exiting() const { return queue_.exiting(); }
  // Runs `fn` on the main thread and waits for it; what `fn` throws is rethrown here. Fails once
  // the app is exiting.
  vk::Result<void> run_and_wait(const std::function<void()>& fn) { return queue_.run_and_wait(fn); }
  template <class R, class F>
  R call_main(F&& f) {
    if (on_main_thread()) return f();
    std::optional<R> out;
    auto r = run_and_wait([&] { out.emplace(f()); });
    VK_TRY(r);
    return std::move(*out);
  }
  AppHandle handle() { return shared_from_this(); }
  WebEngine& engine() { return *engine_; }
  // Main thread: a modal window (a dialog, a message box) still open when the app starts exiting is
  // ended as cancelled, so the worker waiting for it goes on.
  void track_modal(HWND window);
  void forget_modal(HWND window);
  // Main thread: what takes each tray icon off the desktop, by id (make_tray adds to it).
  std::map<std::string, std::function<void()>>& tray_retirers() { return tray_retirers_; }
  // A window was destroyed: drops it and ends the loop after the last window. Main thread.
  void window_gone(const std::string& label);

  // -- App --
  vk::Result<void> post(std::function<void()> fn) override;
  void exit(int code) override;
  void restart() override;
  vk::Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  vk::Result<void> refuse_local_port(std::uint16_t port) override;
  vk::Result<std::vector<Monitor>> available_monitors() override;
  vk::Result<std::optional<Monitor>> primary_monitor() override;
  vk::Result<PhysicalPosition> cursor_position() override;
  vk::Result<std::shared_ptr<Menu>> create_menu(const std::vector<MenuEntry>& entries) override;
  vk::Result<std::shared_ptr<TrayIcon>> create_tray(TrayConfig config) override;
  bool remove_tray(const std::string& id) override;
  Dialogs& dialogs() override;
  Opener& opener() override;
  GlobalShortcuts& global_shortcuts() override;
  int run() override;

  // Main thread; the parts below need the protected core.
  using App::dispatch_menu_event;
  using App::labels;
  void fire_window(Window& window, WindowEvent& event) { fire_window_event(window, event); }
  void call_from_page(Call call, Responder responder) { handle_call(std::move(call), std::move(responder)); }
  std::optional<std::string> page_call_refused(const Call& head) const { return early_refusal(head); }
  void page_gone(const std::string& label) { forget_webview(label); }
  vk::Result<std::filesystem::path> take_download(const std::string& name) { return download_destination(name); }
  std::optional<SchemeResponse> scheme(const std::string& scheme, const SchemeRequest& request) {
    return serve_scheme(scheme, request);
  }
  bool is_app_scheme(const std::string& scheme) const { return has_scheme(scheme); }
  // The program's registered URI schemes (not the packaged front-end's).
  const std::vector<std::string>& scheme_names() const { return scheme_names_; }
  const std::vector<Plugin>& plugin_list() const { return plugins(); }

 protected:
  vk::Result<void> deliver_event(const std::string& webview_label, const EventMessage& message) override;

 private:
  std::map<std::string, std::function<void()>> tray_retirers_;
  std::vector<std::string> scheme_names_;
  MainQueue queue_;
  std::shared_ptr<WebEngine> engine_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- plug-in parts ------------------------------------------------------------------------------

std::unique_ptr<Dialogs> make_dialogs(WinApp& app);
std::unique_ptr<Opener> make_opener(WinApp& app);

// Native menus made from entries (the tray's), relabelled and disabled in place.
vk::Result<std::shared_ptr<Menu>> make_menu(WinApp& app, const std::vector<MenuEntry>& entries);
// The HMENU of a menu make_menu made; null for any other.
HMENU native_menu(const Menu* menu);
// Main thread: shows the native menu `menu` at `at` (screen, physical pixels) for `owner` and answers
// the id of the item picked, if any. Returns when the menu has closed.
std::optional<std::string> track_native_menu(HWND owner, const Menu& menu, POINT at);
// Main thread: shows a page-built menu (a Menu node, as it is now) at `at` for `owner`; answers the
// node picked, if any. Returns when the menu has closed.
std::shared_ptr<MenuNode> track_node_menu(HWND owner, const MenuNode& menu, POINT at);

vk::Result<std::shared_ptr<TrayIcon>> make_tray(WinApp& app, TrayConfig config);

// An icon from RGBA pixels (copied), with its alpha; null when the system refused it.
HICON icon_from_rgba(const RgbaImage& image);

}  // namespace webshell::windows
