// A window of the Win32 backend: a top-level window whose client area holds the window's own web
// view, with child web views laid over it. Both views come from the app's engine.
//
// The window lives on the main thread; the methods of Window and WebView may be called from any
// thread and are carried out there.
#pragma once

#include "webview.hpp"

#include <webshell/win32_engine.hpp>

#include <webshell/window.hpp>

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webshell::windows {

class WinApp;

class WinWindow : public Window, public std::enable_shared_from_this<WinWindow> {
 public:
  WinWindow(WinApp& app, std::string label);
  ~WinWindow() override;

  const std::string& label() const override { return label_; }
  std::shared_ptr<WebView> webview() override { return view_; }
  std::shared_ptr<WinWebView> own_view() const { return view_; }
  HWND hwnd() const { return hwnd_; }

  // Main thread: makes the window (hidden) and its web view as `config` says.
  vk::Result<void> build(const WindowConfig& config);
  // Main thread, once the app knows the window: events flow from now on and it shows as configured.
  void present(const WindowConfig& config);
  // Main thread: a child view's place changed; lays it out again.
  void place_child(WinWebView& child);
  // Main thread: the window is taken down without events (the app has ended).
  void discard();

  vk::Result<void> show() override;
  vk::Result<void> hide() override;
  vk::Result<void> minimize() override;
  vk::Result<void> unminimize() override;
  vk::Result<void> set_focus() override;
  vk::Result<void> toggle_maximize() override;
  vk::Result<void> start_dragging() override;
  vk::Result<bool> drag_file_out(const std::filesystem::path& path) override;
  vk::Result<void> close() override;
  vk::Result<void> destroy() override;

  vk::Result<bool> is_visible() override;
  vk::Result<bool> is_minimized() override;
  vk::Result<bool> is_maximized() override;
  vk::Result<bool> is_focused() override;
  vk::Result<bool> is_fullscreen() override;
  vk::Result<bool> is_decorated() override;
  vk::Result<bool> is_always_on_top() override;
  vk::Result<bool> is_resizable() override;
  vk::Result<std::string> title() override;
  vk::Result<double> scale_factor() override;
  vk::Result<PhysicalSize> inner_size() override;
  vk::Result<PhysicalSize> outer_size() override;
  vk::Result<PhysicalPosition> inner_position() override;
  vk::Result<PhysicalPosition> outer_position() override;
  vk::Result<Theme> theme() override;
  vk::Result<std::optional<Monitor>> current_monitor() override;

  vk::Result<void> set_size(Size size) override;
  vk::Result<void> set_position(Position position) override;
  vk::Result<void> set_always_on_top(bool on_top) override;
  vk::Result<void> set_fullscreen(bool fullscreen) override;
  vk::Result<void> set_theme(std::optional<Theme> theme) override;
  vk::Result<void> set_icon(const RgbaImage& icon) override;
  vk::Result<void> set_decorations(bool decorations) override;
  vk::Result<void> popup_menu(std::shared_ptr<MenuNode> menu, std::optional<LogicalPosition> at,
                              MenuChosen on_chosen) override;
  vk::Result<std::shared_ptr<WebView>> add_child_webview(const ChildWebviewConfig& config) override;
  vk::Result<void*> native_handle() override;

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

  template <class F>
  auto on_main(F&& f) -> decltype(f());
  template <class F>
  vk::Result<void> op(F&& f);
  template <class T, class F>
  vk::Result<T> query(F&& f);

  double scale() const;
  // The top band a frameless, resizable window keeps for resizing from its top edge.
  int top_band() const;
  // Where the own view lies: the client area below the top band.
  RECT view_rect() const;
  RECT child_rect(const LogicalRect& bounds) const;
  void layout();
  void fire(WindowEvent& event);
  // Raises CloseRequested; answers whether the hook kept the window open.
  bool ask_close();
  void apply_theme();
  Theme shown_theme() const;

  std::weak_ptr<WinApp> app_;
  std::string label_;
  HWND hwnd_ = nullptr;
  std::shared_ptr<WinWebView> view_;
  std::vector<std::shared_ptr<WinWebView>> children_;
  bool events_ = false;  // the app knows the window: events go to the hook
  bool decorated_ = true;
  bool resizable_ = true;
  std::optional<LogicalSize> min_size_;
  std::optional<Theme> theme_;
  HICON icon_ = nullptr;
  // Fullscreen: the style and place to come back to.
  bool fullscreen_ = false;
  LONG_PTR saved_style_ = 0;
  WINDOWPLACEMENT saved_place_{};
  PhysicalSize last_size_;
  PhysicalPosition last_position_;
  bool focused_ = false;
  bool dragging_ = false;  // a file is being dragged out
};

// The system's light or dark preference for applications.
Theme system_theme();

}  // namespace webshell::windows
