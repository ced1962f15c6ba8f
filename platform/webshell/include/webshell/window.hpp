// Windows, their web views and child web views.
//
// Threads: every method may be called from any thread. On the main thread it acts directly; from
// another thread the backend carries it out on the main thread and waits for its answer (so do not
// call these while holding a lock the main thread may need). Once the run loop has ended, calls fail
// with an error text. Errors are texts; callers that act "on the side" ignore them.
#pragma once

#include <vk/result.hpp>

#include <webshell/menu.hpp>
#include <webshell/types.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webshell {

// What a web view loads.
struct WebviewUrl {
  enum class Kind {
    App,     // a path inside the packaged front-end, e.g. "index.html" (a local origin)
    Scheme,  // a URL of one of the program's registered URI schemes, e.g. "zyr-tray://localhost/" (local)
    Data,    // a data: URL built by the program (local)
    External,  // any other URL (remote origin), e.g. a guest page
  };
  Kind kind = Kind::App;
  std::string value;

  static WebviewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  static WebviewUrl scheme(std::string url) { return {Kind::Scheme, std::move(url)}; }
  static WebviewUrl data(std::string url) { return {Kind::Data, std::move(url)}; }
  static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
  bool operator==(const WebviewUrl&) const = default;
};

// A navigation that never commits (a download, a 204 answer) gives no Committed: the old page stays.
// The GTK backend ends it with Finished; the headless one gives Started only.
struct PageLoadEvent {
  enum class Kind { Started, Committed, Finished };
  Kind kind = Kind::Started;
  std::string url;
};

// Called on the main thread while the web view works: must not block.
using PageLoadHandler = std::function<void(const PageLoadEvent&)>;
// Answers whether a top-level navigation to `url` may go on; called on the main thread, must not block.
using NavigationHandler = std::function<bool(const std::string& url)>;

// A web-view window. Defaults are those of an ordinary framed window.
struct WindowConfig {
  std::string label;
  WebviewUrl url;
  std::string title;
  double width = 800;  // inner size, logical pixels
  double height = 600;
  std::optional<LogicalPosition> position;  // unset: the system places the window
  std::optional<LogicalSize> min_size;
  bool resizable = true;
  bool visible = true;
  bool focused = true;  // take the input focus when shown (window and its web view)
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  NavigationHandler on_navigation;  // optional
  PageLoadHandler on_page_load;     // optional
};

// A child web view laid over a window's content area (guest pages, the account page).
struct ChildWebviewConfig {
  std::string label;
  WebviewUrl url;
  LogicalRect bounds;
  // Browsing data (cookies, storage) of this view; views sharing a folder share a storage partition.
  // Unset: the program's default storage.
  std::optional<std::filesystem::path> data_directory;
  NavigationHandler on_navigation;  // optional
  PageLoadHandler on_page_load;     // optional
  // The view never reaches a port App::refuse_local_port named, on any loopback host (pages the
  // program does not trust, kept off its own local servers). Their service and shared workers neither,
  // as long as every view on the same data_directory refuses too: the engine runs a storage's workers
  // under one of its views' settings.
  bool refuse_local_ports = false;
};

// Editing commands a web view carries out on its focused content.
enum class EditingCommand { Copy, Cut, Paste, SelectAll, Undo, Redo };

class WebView {
 public:
  virtual ~WebView() = default;

  virtual const std::string& label() const = 0;
  virtual const std::string& window_label() const = 0;

  // Hands `script` to the page; does not wait for it to run.
  virtual vk::Result<void> eval(const std::string& script) = 0;
  virtual vk::Result<void> navigate(const std::string& url) = 0;
  virtual vk::Result<std::string> url() = 0;
  virtual vk::Result<void> reload() = 0;
  virtual vk::Result<void> go_back() = 0;
  virtual vk::Result<void> go_forward() = 0;

  virtual vk::Result<void> set_devtools_enabled(bool enabled) = 0;
  virtual vk::Result<void> set_default_context_menu_enabled(bool enabled) = 0;
  virtual vk::Result<void> run_editing_command(EditingCommand command) = 0;

  // Child web views only; a window's own web view follows its window.
  virtual vk::Result<void> set_position(LogicalPosition position) = 0;
  virtual vk::Result<void> set_size(LogicalSize size) = 0;
  virtual vk::Result<void> show() = 0;
  virtual vk::Result<void> hide() = 0;
  virtual vk::Result<void> close() = 0;
};

// An event of one window, delivered to the window-event hook on the main thread.
struct WindowEvent {
  enum class Kind {
    Focused,         // `focused` tells gained (true) or lost (false)
    CloseRequested,  // the hook may call prevent_close()
    Resized,         // `size`: new inner size, physical
    Moved,           // `position`: new outer position, physical
    Destroyed,
    ScaleFactorChanged,  // `scale_factor`, `size`
    ThemeChanged,        // `theme`
    DragEnter,           // `paths`, `point`
    DragOver,            // `point`
    DragDrop,            // `paths`, `point`: files dropped on the window
    DragLeave,
  };
  Kind kind = Kind::Focused;
  bool focused = false;
  PhysicalSize size;
  PhysicalPosition position;
  double scale_factor = 1.0;
  Theme theme = Theme::Light;
  std::vector<std::filesystem::path> paths;
  PhysicalPoint point;

  // CloseRequested only: keep the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  // The window's own web view (same label as the window).
  virtual std::shared_ptr<WebView> webview() = 0;

  virtual vk::Result<void> show() = 0;
  virtual vk::Result<void> hide() = 0;
  virtual vk::Result<void> minimize() = 0;
  virtual vk::Result<void> unminimize() = 0;
  virtual vk::Result<void> set_focus() = 0;
  virtual vk::Result<void> toggle_maximize() = 0;
  // Starts a window move driven by the pointer (a press on a custom title bar).
  virtual vk::Result<void> start_dragging() = 0;
  // Drags the file at `path` out of the window, from where the pointer is, offering the copy action
  // only, while the left button is held (false at once when it is not). Blocks until the drag ends:
  // call it from a worker or the blocking pool, never the main thread. True when the drag ended in a
  // drop.
  virtual vk::Result<bool> drag_file_out(const std::filesystem::path& path) = 0;
  // Raises CloseRequested; the window closes unless the hook prevents it.
  virtual vk::Result<void> close() = 0;
  // Closes without asking.
  virtual vk::Result<void> destroy() = 0;

  virtual vk::Result<bool> is_visible() = 0;
  virtual vk::Result<bool> is_minimized() = 0;
  virtual vk::Result<bool> is_maximized() = 0;
  virtual vk::Result<bool> is_focused() = 0;
  virtual vk::Result<bool> is_fullscreen() = 0;
  virtual vk::Result<bool> is_decorated() = 0;
  virtual vk::Result<bool> is_always_on_top() = 0;
  virtual vk::Result<bool> is_resizable() = 0;
  virtual vk::Result<std::string> title() = 0;
  virtual vk::Result<double> scale_factor() = 0;
  virtual vk::Result<PhysicalSize> inner_size() = 0;
  virtual vk::Result<PhysicalSize> outer_size() = 0;
  virtual vk::Result<PhysicalPosition> inner_position() = 0;
  virtual vk::Result<PhysicalPosition> outer_position() = 0;
  // The theme the window currently shows (an explicit one, or the system's).
  virtual vk::Result<Theme> theme() = 0;
  virtual vk::Result<std::optional<Monitor>> current_monitor() = 0;

  virtual vk::Result<void> set_size(Size size) = 0;
  virtual vk::Result<void> set_position(Position position) = 0;
  virtual vk::Result<void> set_always_on_top(bool on_top) = 0;
  virtual vk::Result<void> set_fullscreen(bool fullscreen) = 0;
  // nullopt: follow the system.
  virtual vk::Result<void> set_theme(std::optional<Theme> theme) = 0;
  virtual vk::Result<void> set_icon(const RgbaImage& icon) = 0;
  virtual vk::Result<void> set_decorations(bool decorations) = 0;

  // Shows `menu` (a Menu node) as a context menu of this window, its top-left corner at `at` (logical
  // pixels in the content area) or at the pointer when unset. Returns once it is shown;
  // `on_chosen` hears of the item the user picks, if any.
  virtual vk::Result<void> popup_menu(std::shared_ptr<MenuNode> menu, std::optional<LogicalPosition> at,
                                      MenuChosen on_chosen) = 0;

  // Adds a child web view over this window's content area.
  virtual vk::Result<std::shared_ptr<WebView>> add_child_webview(const ChildWebviewConfig& config) = 0;

  // The system's own handle of the window (an HWND on Windows), for window attributes the shell does
  // not offer. The GTK and in-memory backends have none to give.
  virtual vk::Result<void*> native_handle() { return vk::error("the window has no native handle here"); }
};

}  // namespace webshell
