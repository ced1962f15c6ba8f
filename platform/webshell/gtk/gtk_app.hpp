// The GTK backend's app, shared by its source files: the main loop, the registries it fills and the
// program's URI schemes. Internal.
#pragma once

#include "loopback_filter.hpp"
#include "main_queue.hpp"
#include "partitions.hpp"

#include <webshell/app.hpp>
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

class GtkApp final : public App {
 public:
  GtkApp(AppParts parts, std::vector<std::string> scheme_names);
  ~GtkApp() override;

  // -- for the backend's parts --
  bool on_main_thread() const { return queue_.on_main_thread(); }
  // True from the moment the loop starts to end: dialogs and main-thread waits fail fast.
  bool exiting() const { return queue_.exiting(); }
  // Runs `fn` on the main thread and waits for it; what `fn` throws is rethrown here. Fails once
  // the app is exiting (so a worker never waits on a main thread that is itself waiting at exit).
  vk::Result<void> run_and_wait(const std::function<void()>& fn) { return queue_.run_and_wait(fn); }
  template <class R, class F>
  R call_main(F&& f) {
    if (on_main_thread()) return f();
    std::optional<R> out;
    auto r = run_and_wait([&] { out.emplace(f()); });
    VK_TRY(r);
    return std::move(*out);
  }
  // Scale factor of the primary monitor (1 when none).
  double primary_scale();
  // Dialogs still open when the app starts exiting are answered "cancelled".
  void track_dialog(GtkWidget* dialog);
  void untrack_dialog(GtkWidget* dialog);
  AppHandle handle() { return shared_from_this(); }
  Partitions& partitions() { return partitions_; }
  // Main thread: the filters views marked refuse_local_ports carry.
  LoopbackGuard& loopback_guard() { return loopback_; }
  // Where the web views' messages are read, in the order they came.
  SerialWorker& message_reader() { return reader_; }
  // A window's widget was destroyed: drops it and ends the loop after the last window.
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
  // Main thread: what takes each tray icon off the desktop, by id (make_tray adds to it).
  std::map<std::string, std::function<void()>>& tray_retirers() { return tray_retirers_; }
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
  const std::vector<Plugin>& plugin_list() const { return plugins(); }

  // The program's registered URI schemes, and serving one request of them or of the front-end.
  const std::vector<std::string>& scheme_names() const { return schemes_; }
  void serve_request(WebKitURISchemeRequest* request);

 protected:
  vk::Result<void> deliver_event(const std::string& webview_label, const EventMessage& message) override;

 private:
  std::vector<std::string> schemes_;
  std::map<std::string, std::function<void()>> tray_retirers_;
  MainQueue queue_;
  Partitions partitions_{*this};
  LoopbackGuard loopback_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  SerialWorker reader_{kMaxPageBytesInFlight};  // last: its jobs end before anything else goes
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
