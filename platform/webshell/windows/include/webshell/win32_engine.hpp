// What the Win32 backend needs of a web engine: views hosted in a window's client area. The backend
// owns windows, the loop and the plug-ins; the engine owns pages and reaches the app only through its
// EngineHost. Every call is on the main thread.
#pragma once

#include <vk/result.hpp>

#include <webshell/app.hpp>
#include <webshell/page_inbox.hpp>
#include <webshell/window.hpp>

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webshell::windows {

// What an engine reaches of the app its views belong to. Main thread.
class EngineHost {
 public:
  virtual ~EngineHost() = default;
  // Where program views' page messages go.
  virtual PageInbox& page_inbox() = 0;
  // A view's page went away (a new document, the view closed): what it had goes with it.
  virtual void page_gone(const std::string& webview_label) = 0;
  // Files were dropped on a window's program view, or a drag left it (DragDrop, DragLeave).
  virtual void window_drag(const std::string& window_label, WindowEvent& event) = 0;
  // Where a download started in a view goes, or why it may not.
  virtual vk::Result<std::filesystem::path> download_to(const std::string& suggested_name) = 0;
  // A request of the packaged front-end, by its path ("/", "/index.html", ...).
  virtual SchemeResponse front_end(const std::string& path) = 0;
  // A request of a registered scheme; nothing when `scheme` has none.
  virtual std::optional<SchemeResponse> scheme_request(const std::string& scheme, const SchemeRequest& request) = 0;
};

// What an engine starts with.
struct EngineSetup {
  std::string call_key;              // the page glue's
  bool link_clicks = false;          // the glue sends external link clicks to the system's opener
  std::string app_scheme;            // the packaged front-end's: "<scheme>://localhost/..."
  std::vector<std::string> schemes;  // the program's registered schemes
  std::filesystem::path local_data;  // the program's per-user local data folder
};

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
  // Once, when the app is built, before any view: the app the views report to (held weakly). Fails
  // when the engine cannot run here; the text says why and what to install.
  virtual vk::Result<void> start(std::weak_ptr<EngineHost> host, const EngineSetup& setup) = 0;
  virtual vk::Result<std::unique_ptr<HostedView>> create_view(const ViewConfig& config) = 0;
  // From now on views marked refuse_local_ports, and those made later, refuse every load to `port`
  // on any loopback host; `done` hears once the rule holds (or why it could not be set).
  virtual void refuse_local_port(std::uint16_t port, std::function<void(vk::Result<void>)> done) = 0;
  // After the loop: ends every view and the engine itself.
  virtual void stop() = 0;
};

}  // namespace webshell::windows
