// The GTK backend's app, shared by its source files: the main loop, the registries it fills and the
// program's URI schemes. Internal.
#pragma once

#include "loopback_filter.hpp"
#include "main_queue.hpp"
#include "partitions.hpp"

#include <webshell/native_app.hpp>
#include <webshell/serial_worker.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webshell::gtk {

class GtkApp final : public NativeApp {
 public:
  GtkApp(AppParts parts, std::vector<std::string> scheme_names);
  ~GtkApp() override;

  // -- NativeApp --
  bool on_main_thread() const override { return queue_.on_main_thread(); }
  bool exiting() const override { return queue_.exiting(); }
  vk::Result<void> run_and_wait(const std::function<void()>& fn) override { return queue_.run_and_wait(fn); }

  // -- for the backend's parts --
  // Scale factor of the primary monitor (1 when none).
  double primary_scale();
  // Dialogs still open when the app starts exiting are answered "cancelled".
  void track_dialog(GtkWidget* dialog);
  void untrack_dialog(GtkWidget* dialog);
  Partitions& partitions() { return partitions_; }
  // Main thread: the filters views marked refuse_local_ports carry.
  LoopbackGuard& loopback_guard() { return loopback_; }
  // Where the web views' messages go.
  PageInbox& page_inbox() override { return inbox_; }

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

  // The program's registered URI schemes, and serving one request of them or of the front-end.
  const std::vector<std::string>& scheme_names() const { return schemes_; }
  void serve_request(WebKitURISchemeRequest* request);

 protected:
  vk::Result<void> deliver_event(const std::string& webview_label, const EventMessage& message) override;
  void end_loop() override;
  void refuse_port_on_main(std::uint16_t port, std::function<void(vk::Result<void>)> answer) override;
  vk::Result<std::shared_ptr<TrayIcon>> make_tray_icon(TrayConfig config) override;

 private:
  std::vector<std::string> schemes_;
  MainQueue queue_;
  Partitions partitions_{*this};
  LoopbackGuard loopback_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  PageInbox inbox_{*this};  // last: its reads end before anything else goes
};

// Plug-in parts (plugins.cpp).
std::unique_ptr<Dialogs> make_dialogs(GtkApp& app);
std::unique_ptr<Opener> make_opener(GtkApp& app);
std::unique_ptr<GlobalShortcuts> make_global_shortcuts(GtkApp& app);
vk::Result<std::shared_ptr<Menu>> make_menu(GtkApp& app, const std::vector<MenuEntry>& entries);
// The GTK menu of a menu make_menu made; null for any other.
GtkWidget* native_menu_widget(const Menu* menu);
vk::Result<std::shared_ptr<TrayIcon>> make_tray(GtkApp& app, TrayConfig config);
// Main thread: a GtkMenu (floating) showing `menu`'s items as they are now; picking one calls
// `on_chosen` with its node. For page-built menus: the window's popup and the tray.
GtkWidget* build_menu_widget(const MenuNode& menu, const MenuChosen& on_chosen);
// The same, held until it closes (then destroyed): for a menu popped up once.
GtkWidget* shown_menu_widget(const MenuNode& menu, const MenuChosen& on_chosen);
// A button press on `window` to pop a menu up with where no input event is at hand (a command call,
// a tray host's call): the menu needs one to take the pointer and keyboard. Free it after use.
GdkEvent* menu_trigger(GdkWindow* window);

// RGBA pixels as a pixbuf (copied).
GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image);
// A monitor as the shell describes it, in physical pixels.
Monitor to_monitor(GdkMonitor* monitor);

}  // namespace webshell::gtk
