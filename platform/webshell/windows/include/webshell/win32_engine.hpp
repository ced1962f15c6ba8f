// What the Win32 backend needs of a web engine: views hosted in a window's client area. The backend
// owns windows, the loop and the plug-ins; the engine owns pages. Every call is on the main thread.
#pragma once

#include <vk/result.hpp>

#include <webshell/window.hpp>

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace webshell::windows {

class WinApp;

struct ViewConfig {
  std::string label;
  std::string window_label;
  HWND parent = nullptr;  // the window whose client area holds the view
  RECT bounds{};          // in the parent's client area, physical pixels
  WebviewUrl url;
  // A window's own view: the program's pages, with the page bridge. False: a child view (guest or
  // account pages), which never gets the bridge.
  bool program_view = true;
  std::optional<std::filesystem::path> data_directory;  // child views: their storage partition
  bool refuse_local_ports = false;
  bool visible = true;
  bool focused = false;
  bool transparent = false;
  NavigationHandler on_navigation;
  PageLoadHandler on_page_load;
};

class HostedView {
 public:
  virtual ~HostedView() = default;
  virtual void place(const RECT& bounds) = 0;
  virtual void set_visible(bool visible) = 0;
  virtual void take_focus() = 0;
  // The parent window moved on the desktop (popups of the page follow it).
  virtual void parent_moved() {}
  virtual vk::Result<void> eval(const std::string& script) = 0;
  virtual vk::Result<void> navigate(const std::string& url) = 0;
  virtual vk::Result<std::string> url() = 0;
  virtual vk::Result<void> reload() = 0;
  virtual vk::Result<void> go_back() = 0;
  virtual vk::Result<void> go_forward() = 0;
  virtual vk::Result<void> set_devtools_enabled(bool enabled) = 0;
  virtual vk::Result<void> set_default_context_menu_enabled(bool enabled) = 0;
  virtual vk::Result<void> run_editing_command(EditingCommand command) = 0;
  // Ends the view: nothing it does reaches the app afterwards. Idempotent.
  virtual void close() = 0;
};

class WebEngine {
 public:
  virtual ~WebEngine() = default;
  // Once, when the app is built, before any view: the app the views report to. Fails when the
  // engine cannot run here; the text says why and what to install.
  virtual vk::Result<void> start(WinApp& app) = 0;
  virtual vk::Result<std::unique_ptr<HostedView>> create_view(const ViewConfig& config) = 0;
  // From now on views marked refuse_local_ports, and those made later, refuse every load to `port`
  // on any loopback host; `done` hears once the rule holds (or why it could not be set).
  virtual void refuse_local_port(std::uint16_t port, std::function<void(vk::Result<void>)> done) = 0;
  // After the loop: ends every view and the engine itself.
  virtual void stop() = 0;
};

}  // namespace webshell::windows
