// The Win32 backend's app, shared by its source files: the message loop, the registries it fills and
// the plug-in parts. Internal.
#pragma once

#include <webshell/win32_engine.hpp>
#include "main_queue.hpp"

#include <webshell/native_app.hpp>

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webshell::windows {

class WinApp final : public NativeApp {
 public:
  WinApp(AppParts parts, std::shared_ptr<WebEngine> engine, std::vector<std::string> scheme_names = {});
  ~WinApp() override;

  // -- NativeApp --
  bool on_main_thread() const override { return queue_.on_main_thread(); }
  bool exiting() const override { return queue_.exiting(); }
  vk::Result<void> run_and_wait(const std::function<void()>& fn) override { return queue_.run_and_wait(fn); }
  PageInbox& page_inbox() override { return inbox_; }

  // -- for the backend's parts --
  WebEngine& engine() { return *engine_; }
  // Once built: starts the engine, the app its host.
  vk::Result<void> start_engine();
  // Main thread: a modal window (a dialog, a message box) still open when the app starts exiting is
  // ended as cancelled, so the worker waiting for it goes on.
  void track_modal(HWND window);
  void forget_modal(HWND window);

  // -- App --
  vk::Result<void> post(std::function<void()> fn) override;
  vk::Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  vk::Result<std::vector<Monitor>> available_monitors() override;
  vk::Result<std::optional<Monitor>> primary_monitor() override;
  vk::Result<PhysicalPosition> cursor_position() override;
  vk::Result<std::shared_ptr<Menu>> create_menu(const std::vector<MenuEntry>& entries) override;
  Dialogs& dialogs() override;
  Opener& opener() override;
  GlobalShortcuts& global_shortcuts() override;
  int run() override;

  // The program's registered URI schemes (not the packaged front-end's).
  const std::vector<std::string>& scheme_names() const { return scheme_names_; }

 protected:
  vk::Result<void> deliver_event(const std::string& webview_label, const EventMessage& message) override;
  void end_loop() override;
  void refuse_port_on_main(std::uint16_t port, std::function<void(vk::Result<void>)> answer) override;
  vk::Result<std::shared_ptr<TrayIcon>> make_tray_icon(TrayConfig config) override;

 private:
  class Host;

  std::vector<std::string> scheme_names_;
  MainQueue queue_;
  std::shared_ptr<WebEngine> engine_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Host> host_;
  PageInbox inbox_{*this};  // last: its reads end before anything else goes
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
