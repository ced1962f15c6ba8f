/*
 * Runs a Win32 top-level window whose client area holds the window's own web view, with child web
 * views laid over it at logical bounds. build makes the hidden window and its view; present then
 * turns events on and shows it. From there, handle turns system messages into layout work and into
 * WindowEvents passed to the app, but only while events_ is set. Every public method goes through
 * on_main, op or query, so the Win32 calls run on the main thread and fail once hwnd_ is cleared.
 * A frameless, resizable window keeps a thin top band above its view for resizing, and view_rect
 * subtracts it in every size computation.
 */
#include "window.hpp"

#include "win_app.hpp"
#include "window_class.hpp"

#include <vk/win32_text.hpp>

#include "ole_drag.hpp"

#include <dwmapi.h>

#include <algorithm>
#include <cmath>
#include <future>

namespace webshell::windows {
namespace {

// The same name is registered in build and passed to CreateWindowExW, so the two must stay the
// same string.
constexpr wchar_t kWindowClass[] = L"VorkelWindow";
// DWMWA_USE_IMMERSIVE_DARK_MODE, which older headers lack.
constexpr DWORD kDarkModeAttribute = 20;


// Rounds to the nearest pixel: 150 logical pixels at scale 1.25 give 187.5, which becomes 188.
int round_px(double v) { return static_cast<int>(std::lround(v)); }

// Screen coordinates of the whole window, frame included.
RECT window_rect(HWND h) {
  RECT r{};
  ::GetWindowRect(h, &r);
  return r;
}

// GetClientRect always reports left and top as 0, so right and bottom are the client width and
// height.
RECT client_rect(HWND h) {
  RECT r{};
  ::GetClientRect(h, &r);
  return r;
}

}  // namespace

// Reads the per-user AppsUseLightTheme value. A missing or unreadable value counts as Light, and
// only an explicit 0 gives Dark.
Theme system_theme() {
  DWORD light = 1;
  DWORD size = sizeof light;
  if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS) {
    return Theme::Light;
  }
  return light == 0 ? Theme::Dark : Theme::Light;
}

// ---- windows ------------------------------------------------------------------------------------

WinWindow::WinWindow(WinApp& app, std::string label)
    : app_(std::static_pointer_cast<WinApp>(app.handle())), label_(std::move(label)) {}

// The window owns only the last icon set_icon made, so that icon is destroyed here.
WinWindow::~WinWindow() {
  if (icon_) ::DestroyIcon(icon_);
}

// Runs f on the main thread through on_main_while, which is handed a check that hwnd_ is still
// set, so calls made after the window is gone do not reach Win32.
template <class F>
auto WinWindow::on_main(F&& f) -> decltype(f()) {
  return on_main_while(app_, [this] { return hwnd_ != nullptr; }, "window", label_, std::forward<F>(f));
}

// Turns an action with no result into a Result<void> that fails only when on_main fails.
template <class F>
vk::Result<void> WinWindow::op(F&& f) {
  return on_main([&]() -> vk::Result<void> {
    f();
    return {};
  });
}

// Wraps f's answer as T, so each query returns a plain value and the wrapping and thread hop
// happen here.
template <class T, class F>
vk::Result<T> WinWindow::query(F&& f) {
  return on_main([&]() -> vk::Result<T> { return T(f()); });
}

vk::Result<void> WinWindow::build(const WindowConfig& c) {
  // The function-local static registers the class once, on the first build. A refusal stays cached
  // as 0, so every later build fails the same way.
  static const ATOM registered = register_window_class(kWindowClass, &WinWindow::window_proc, [](WNDCLASSEXW& wc) {
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    // The program's own icon (resource 1), where it has one.
    wc.hIcon = ::LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));
  });
  if (!registered) return vk::text::last_system_error("cannot register the window class");
  auto app = app_.lock();
  if (!app) return vk::error("the application has ended");

  // These fields are stored before CreateWindowExW because the window procedure already reads them
  // during creation, for WM_NCCALCSIZE and WM_GETMINMAXINFO.
  decorated_ = c.decorations;
  resizable_ = c.resizable;
  min_size_ = c.min_size;
  DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  // Without the thick frame and the maximize box, the user can neither drag the edges nor maximize
  // the window.
  if (!c.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  DWORD ex_style = 0;
  if (c.always_on_top) ex_style |= WS_EX_TOPMOST;
  // The tool-window style keeps the window off the taskbar.
  if (c.skip_taskbar) ex_style |= WS_EX_TOOLWINDOW;
  VK_TRY_ASSIGN(auto title, vk::text::widen(c.title));
  // Passing this as the last argument lets window_object store the object at WM_NCCREATE, so hwnd_
  // is already set before this call returns.
  hwnd_ = ::CreateWindowExW(ex_style, kWindowClass, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
  if (!hwnd_) return vk::text::last_system_error("cannot create the window " + label_);
  // SWP_FRAMECHANGED makes the system send WM_NCCALCSIZE again, where handle drops the caption for
  // a frameless window.
  if (!decorated_) {
    // One pixel of frame inside the client area keeps the system's shadow and border.
    const MARGINS margins{0, 0, 1, 0};
    ::DwmExtendFrameIntoClientArea(hwnd_, &margins);
    ::SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  apply_theme();
  if (c.title.empty() && app->context().default_window_icon) (void)set_icon(*app->context().default_window_icon);
  if (app->context().default_window_icon) (void)set_icon(*app->context().default_window_icon);

  // Sizes are logical: the client area takes the window's scale.
  const double s = scale();
  const RECT outer = window_rect(hwnd_);
  const RECT inner = client_rect(hwnd_);
  // extra_w and extra_h are the frame around the client area. For example, an 816-pixel outer
  // width and an 800-pixel client width leave 16. A logical width of 800 at scale 1.5 then asks
  // for 1200 + 16. The height also adds top_band, so the view below the band keeps the configured
  // height.
  const int extra_w = (outer.right - outer.left) - inner.right;
  const int extra_h = (outer.bottom - outer.top) - inner.bottom;
  // Without a configured position, the window keeps the place the system chose for CW_USEDEFAULT.
  int x = outer.left;
  int y = outer.top;
  if (c.position) {
    x = round_px(c.position->x * s);
    y = round_px(c.position->y * s);
  }
  ::SetWindowPos(hwnd_, nullptr, x, y, round_px(c.width * s) + extra_w, round_px(c.height * s) + extra_h + top_band(),
                 SWP_NOZORDER | SWP_NOACTIVATE);

  // The window's own view carries the window's label as both its label and its window label.
  view_ = std::make_shared<WinWebView>(*app, label_, label_, false);
  ViewConfig config;
  config.label = label_;
  config.window_label = label_;
  config.parent = hwnd_;
  // view_rect starts below the top band, so the band stays uncovered for the resize hit-test.
  config.bounds = view_rect();
  config.url = c.url;
  // program_view is true only for the window's own view; add_child_webview sets it to false.
  config.program_view = true;
  config.visible = true;
  config.focused = c.focused;
  config.transparent = c.transparent;
  config.on_navigation = c.on_navigation;
  config.on_page_load = c.on_page_load;
  auto hosted = app->engine().create_view(config);
  // events_ is still off, so discard takes the half-made window down without any event reaching
  // the app.
  if (!hosted) {
    discard();
    return vk::prefixed("cannot create the web view of " + label_ + ": ", hosted.failure());
  }
  view_->attach(std::move(hosted.value()));
  return {};
}

void WinWindow::present(const WindowConfig& c) {
  if (!hwnd_) return;
  // events_ is set first, so messages from ShowWindow below are already reported.
  events_ = true;
  const RECT r = window_rect(hwnd_);
  // last_position_ and last_size_ serve as baselines for WM_MOVE and WM_SIZE, which fire only when
  // a value differs from them.
  last_position_ = {r.left, r.top};
  const RECT cr = view_rect();
  last_size_ = {static_cast<std::uint32_t>(cr.right), static_cast<std::uint32_t>(cr.bottom)};
  // An invisible window still gets events; it just stays hidden until shown.
  if (!c.visible) return;
  ::ShowWindow(hwnd_, c.focused ? SW_SHOW : SW_SHOWNOACTIVATE);
  if (c.focused) {
    ::SetForegroundWindow(hwnd_);
    if (view_->hosted()) view_->hosted()->take_focus();
  }
}

// hwnd_ is cleared through exchange before DestroyWindow, so on_main refuses any later calls. The
// cleared user data makes window_proc hand later messages to DefWindowProcW, so the WM_DESTROY
// branch and its window_gone report never run here.
void WinWindow::discard() {
  if (!hwnd_) return;
  events_ = false;
  for (auto& child : children_) child->drop();
  if (view_) view_->drop();
  HWND h = std::exchange(hwnd_, nullptr);
  ::SetWindowLongPtrW(h, GWLP_USERDATA, 0);
  ::DestroyWindow(h);
}

// 96 DPI is scale 1, so 144 DPI gives 1.5. A missing window or a zero DPI falls back to 1.0.
double WinWindow::scale() const {
  const UINT dpi = hwnd_ ? ::GetDpiForWindow(hwnd_) : 0;
  return dpi ? dpi / 96.0 : 1.0;
}

// The band exists only for a frameless, resizable, windowed, unmaximized window. It is at least 1
// pixel: scale 1.25 gives 1, scale 2 gives 2.
int WinWindow::top_band() const {
  if (decorated_ || !resizable_ || fullscreen_ || !hwnd_ || ::IsZoomed(hwnd_)) return 0;
  return std::max(1, round_px(scale()));
}

RECT WinWindow::view_rect() const {
  RECT r = client_rect(hwnd_);
  // Clamping top to bottom keeps the rect from inverting when the client area is shorter than the
  // band, such as 0 high.
  r.top = std::min<LONG>(r.bottom, r.top + top_band());
  return r;
}

// Child bounds are logical and relative to the own view's top-left. For example, at scale 1.5 with
// a 2-pixel band, x 10 and y 10 become left 15 and top 17. Width and height are at least 1 pixel.
RECT WinWindow::child_rect(const LogicalRect& b) const {
  const double s = scale();
  const RECT area = view_rect();
  const LONG left = area.left + round_px(b.x * s);
  const LONG top = area.top + round_px(b.y * s);
  return RECT{left, top, left + std::max(1, round_px(b.width * s)), top + std::max(1, round_px(b.height * s))};
}

void WinWindow::layout() {
  // A minimized window has no useful client area, so layout waits for the WM_SIZE that follows a
  // restore.
  if (!hwnd_ || ::IsIconic(hwnd_)) return;
  if (view_ && view_->hosted()) view_->hosted()->place(view_rect());
  for (auto& child : children_) place_child(*child);
}

// Moves the child to its current bounds and applies its visibility in one pass.
void WinWindow::place_child(WinWebView& child) {
  if (!hwnd_ || !child.hosted()) return;
  child.hosted()->place(child_rect(child.bounds()));
  child.hosted()->set_visible(child.visible());
}

void WinWindow::fire(WindowEvent& ev) {
  // Events stay silent until present and again after discard or WM_DESTROY. They are also dropped
  // if the app has already ended.
  if (!events_) return;
  if (auto app = app_.lock()) app->fire_window(*this, ev);
}

// Returns true when the hook prevented closing. Both callers destroy the window only on false.
bool WinWindow::ask_close() {
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::CloseRequested;
  fire(ev);
  return ev.close_prevented();
}

// An explicit theme wins; with none set, the window follows the system preference.
Theme WinWindow::shown_theme() const { return theme_ ? *theme_ : system_theme(); }

void WinWindow::apply_theme() {
  const BOOL dark = shown_theme() == Theme::Dark;
  ::DwmSetWindowAttribute(hwnd_, kDarkModeAttribute, &dark, sizeof dark);
}

vk::Result<void> WinWindow::show() {
  return op([&] { ::ShowWindow(hwnd_, SW_SHOW); });
}
vk::Result<void> WinWindow::hide() {
  return op([&] { ::ShowWindow(hwnd_, SW_HIDE); });
}
vk::Result<void> WinWindow::minimize() {
  return op([&] { ::ShowWindow(hwnd_, SW_MINIMIZE); });
}
vk::Result<void> WinWindow::unminimize() {
  // Restores only a minimized window, so a maximized or normal window keeps its state.
  return op([&] {
    if (::IsIconic(hwnd_)) ::ShowWindow(hwnd_, SW_RESTORE);
  });
}
vk::Result<void> WinWindow::set_focus() {
  // Restore and show come first because a hidden or minimized window would not come to the
  // foreground usefully. The view then takes keyboard focus.
  return op([&] {
    if (::IsIconic(hwnd_)) ::ShowWindow(hwnd_, SW_RESTORE);
    if (!::IsWindowVisible(hwnd_)) ::ShowWindow(hwnd_, SW_SHOW);
    ::SetForegroundWindow(hwnd_);
    if (view_ && view_->hosted()) view_->hosted()->take_focus();
  });
}
vk::Result<void> WinWindow::toggle_maximize() {
  return op([&] { ::ShowWindow(hwnd_, ::IsZoomed(hwnd_) ? SW_RESTORE : SW_MAXIMIZE); });
}

// The app pointer is taken before going to the main thread, so a finished app fails here with a
// clear message.
vk::Result<void> WinWindow::start_dragging() {
  auto app = app_.lock();
  if (!app) return vk::error("the application has ended");
  return op([&] {
    // The system's move loop is modal: it starts after this call has been answered.
    (void)app->post([self = shared_from_this()] {
      // The window may be gone by the time the posted task runs; shared_from_this only keeps the
      // object alive, not the HWND.
      if (!self->hwnd_) return;
      POINT p{};
      ::GetCursorPos(&p);
      ::ReleaseCapture();
      ::SendMessageW(self->hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(p.x, p.y));
    });
  });
}

// Blocks the calling thread until the drop ends and answers whether it succeeded.
vk::Result<bool> WinWindow::drag_file_out(const std::filesystem::path& path) {
  auto app = app_.lock();
  if (!app) return vk::error("the application has ended");
  // The drag runs on the main thread, so waiting for it there would never return.
  if (app->on_main_thread()) return vk::error("a drag cannot be waited for on the main thread");
  if (!path.is_absolute()) return vk::error("not an absolute path: " + path.string());
  // The promise is shared by the caller and the posted task, and the task sets it once the modal
  // drag loop returns.
  auto dropped = std::make_shared<std::promise<bool>>();
  auto answer = dropped->get_future();
  auto started = on_main([&]() -> vk::Result<bool> {
    if (dragging_) return vk::error("a drag is already running");
    // A drag follows a held button; started without one it would wait for the next click anywhere.
    const int button = ::GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
    // The high bit of GetAsyncKeyState reports the primary button as held. If it is not held, no
    // drag starts and the caller gets false.
    if ((::GetAsyncKeyState(button) & 0x8000) == 0) return false;
    // dragging_ is set and cleared only on the main thread, so a second call refuses until the
    // posted drag has finished.
    dragging_ = true;
    // The system's drag loop is modal: it runs after this call has been answered, on this thread.
    (void)app->post([self = shared_from_this(), path, dropped] {
      const bool ok = start_os_file_drag(path);
      self->dragging_ = false;
      dropped->set_value(ok);
    });
    return true;
  });
  if (!started) return started.failure();
  // false means no drag was started; otherwise the caller waits for the posted task's answer.
  if (!*started) return false;
  return answer.get();
}

vk::Result<void> WinWindow::close() {
  return op([&] {
    // Goes through the same close hook as a user close (WM_CLOSE).
    if (!ask_close()) ::DestroyWindow(hwnd_);
  });
}
vk::Result<void> WinWindow::destroy() {
  // Skips the CloseRequested hook entirely.
  return op([&] { ::DestroyWindow(hwnd_); });
}

vk::Result<bool> WinWindow::is_visible() {
  return query<bool>([&] { return ::IsWindowVisible(hwnd_) != FALSE; });
}
vk::Result<bool> WinWindow::is_minimized() {
  return query<bool>([&] { return ::IsIconic(hwnd_) != FALSE; });
}
vk::Result<bool> WinWindow::is_maximized() {
  return query<bool>([&] { return ::IsZoomed(hwnd_) != FALSE; });
}
vk::Result<bool> WinWindow::is_focused() {
  return query<bool>([&] { return ::GetForegroundWindow() == hwnd_; });
}
vk::Result<bool> WinWindow::is_fullscreen() {
  // fullscreen_, decorated_ and resizable_ are the window's own records of these states, not
  // values read back from the system.
  return query<bool>([&] { return fullscreen_; });
}
vk::Result<bool> WinWindow::is_decorated() {
  return query<bool>([&] { return decorated_; });
}
vk::Result<bool> WinWindow::is_always_on_top() {
  return query<bool>([&] { return (::GetWindowLongPtrW(hwnd_, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; });
}
vk::Result<bool> WinWindow::is_resizable() {
  return query<bool>([&] { return resizable_; });
}
vk::Result<std::string> WinWindow::title() {
  return query<std::string>([&] {
    // One extra character leaves room for the terminator. The resize then keeps only what
    // GetWindowTextW copied, which can be shorter if the title changed in between.
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(hwnd_)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(hwnd_, text.data(), static_cast<int>(text.size()))));
    return vk::text::narrow(text);
  });
}
vk::Result<double> WinWindow::scale_factor() {
  return query<double>([&] { return scale(); });
}
vk::Result<PhysicalSize> WinWindow::inner_size() {
  return query<PhysicalSize>([&] {
    // The inner size is the own view's area, so it excludes the top band. Each side is clamped at
    // 0.
    const RECT r = view_rect();
    return PhysicalSize{static_cast<std::uint32_t>(std::max<LONG>(0, r.right - r.left)),
                        static_cast<std::uint32_t>(std::max<LONG>(0, r.bottom - r.top))};
  });
}
vk::Result<PhysicalSize> WinWindow::outer_size() {
  return query<PhysicalSize>([&] {
    const RECT r = window_rect(hwnd_);
    return PhysicalSize{static_cast<std::uint32_t>(std::max<LONG>(0, r.right - r.left)),
                        static_cast<std::uint32_t>(std::max<LONG>(0, r.bottom - r.top))};
  });
}
vk::Result<PhysicalPosition> WinWindow::inner_position() {
  return query<PhysicalPosition>([&] {
    // The view's top-left is converted to screen coordinates, so the inner position lies below the
    // top band.
    const RECT area = view_rect();
    POINT p{area.left, area.top};
    ::ClientToScreen(hwnd_, &p);
    return PhysicalPosition{p.x, p.y};
  });
}
vk::Result<PhysicalPosition> WinWindow::outer_position() {
  return query<PhysicalPosition>([&] {
    const RECT r = window_rect(hwnd_);
    return PhysicalPosition{r.left, r.top};
  });
}
vk::Result<Theme> WinWindow::theme() {
  return query<Theme>([&] { return shown_theme(); });
}
vk::Result<std::optional<Monitor>> WinWindow::current_monitor() {
  auto app = app_.lock();
  if (!app) return vk::error("the application has ended");
  // The monitor list is fetched before the hop to the main thread.
  VK_TRY_ASSIGN(auto all, app->available_monitors());
  return on_main([&]() -> vk::Result<std::optional<Monitor>> {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    // A monitor is matched by the top-left of its rectangle. When the query fails or nothing
    // matches, the answer is the primary monitor.
    if (!::GetMonitorInfoW(::MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &info)) return app->primary_monitor();
    for (const auto& m : all) {
      if (m.position == PhysicalPosition{info.rcMonitor.left, info.rcMonitor.top}) return std::optional<Monitor>(m);
    }
    return app->primary_monitor();
  });
}

vk::Result<void> WinWindow::set_size(Size size) {
  return op([&] {
    const double k = size.unit == Size::Unit::Physical ? 1.0 : scale();
    const RECT outer = window_rect(hwnd_);
    const RECT inner = view_rect();
    // The difference is measured against view_rect, so extra_w and extra_h cover the frame and the
    // top band. For example, 800×600 logical at scale 1.25 asks for a 1000×750 view plus that
    // extra. Each side of the requested view is at least 1 pixel.
    const int extra_w = (outer.right - outer.left) - (inner.right - inner.left);
    const int extra_h = (outer.bottom - outer.top) - (inner.bottom - inner.top);
    const int w = std::max(1, round_px(size.width * k)) + extra_w;
    const int h = std::max(1, round_px(size.height * k)) + extra_h;
    ::SetWindowPos(hwnd_, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
}
vk::Result<void> WinWindow::set_position(Position p) {
  return op([&] {
    // The position sets the outer top-left of the window, frame included.
    const double k = p.unit == Position::Unit::Physical ? 1.0 : scale();
    ::SetWindowPos(hwnd_, nullptr, round_px(p.x * k), round_px(p.y * k), 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
}
vk::Result<void> WinWindow::set_always_on_top(bool on) {
  return op([&] {
    ::SetWindowPos(hwnd_, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  });
}
vk::Result<void> WinWindow::set_fullscreen(bool on) {
  return op([&] {
    // Asking for the current state again does nothing, so the saved style and placement are not
    // overwritten while fullscreen.
    if (on == fullscreen_) return;
    if (on) {
      MONITORINFO info{};
      info.cbSize = sizeof info;
      saved_place_.length = sizeof saved_place_;
      // If either query fails, the window silently stays windowed and fullscreen_ stays false.
      if (!::GetWindowPlacement(hwnd_, &saved_place_) ||
          !::GetMonitorInfoW(::MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &info)) {
        return;
      }
      saved_style_ = ::GetWindowLongPtrW(hwnd_, GWL_STYLE);
      // fullscreen_ is set before SetWindowPos, so the WM_NCCALCSIZE it triggers and top_band both
      // see fullscreen and add no caption trimming or band.
      fullscreen_ = true;
      ::SetWindowLongPtrW(hwnd_, GWL_STYLE, saved_style_ & ~static_cast<LONG_PTR>(WS_OVERLAPPEDWINDOW));
      const RECT& m = info.rcMonitor;
      ::SetWindowPos(hwnd_, HWND_TOP, m.left, m.top, m.right - m.left, m.bottom - m.top,
                     SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
    } else {
      // Restoring the style, then the placement, then forcing a frame change puts back the frame,
      // the size and the maximized state saved on entry.
      fullscreen_ = false;
      ::SetWindowLongPtrW(hwnd_, GWL_STYLE, saved_style_);
      ::SetWindowPlacement(hwnd_, &saved_place_);
      ::SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
    }
  });
}
vk::Result<void> WinWindow::set_theme(std::optional<Theme> t) {
  return op([&] {
    // nullopt makes the window follow the system theme again. The event fires on every call, even
    // if the shown theme did not change.
    theme_ = t;
    apply_theme();
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::ThemeChanged;
    ev.theme = shown_theme();
    fire(ev);
  });
}
vk::Result<void> WinWindow::set_icon(const RgbaImage& icon) {
  // The pixel check runs on the calling thread, so a malformed image never reaches the main
  // thread.
  if (!icon.whole()) return vk::error("the icon's pixels do not match its size");
  return on_main([&]() -> vk::Result<void> {
    HICON made = icon_from_rgba(icon);
    if (!made) return vk::text::last_system_error("the system refused the icon");
    ::SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(made));
    ::SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(made));
    // The old icon is destroyed only after the window has switched to the new one, so the window
    // never points at a destroyed icon. A refused icon leaves the old one in place.
    if (icon_) ::DestroyIcon(icon_);
    icon_ = made;
    return {};
  });
}
vk::Result<void> WinWindow::set_decorations(bool on) {
  return op([&] {
    decorated_ = on;
    // The one-pixel bottom margin keeps the system shadow only while frameless. A frame change
    // then recomputes the caption, and layout moves the view because top_band depends on
    // decorated_.
    const MARGINS margins{0, 0, on ? 0 : 1, 0};
    ::DwmExtendFrameIntoClientArea(hwnd_, &margins);
    ::SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    layout();
  });
}

vk::Result<void> WinWindow::popup_menu(std::shared_ptr<MenuNode> menu, std::optional<LogicalPosition> at,
                                       MenuChosen on_chosen) {
  auto app = app_.lock();
  if (!app) return vk::error("the application has ended");
  return on_main([&]() -> vk::Result<void> {
    // An unshown window cannot anchor a menu, so the call fails instead of posting.
    if (!::IsWindowVisible(hwnd_)) return vk::error("window not shown: " + label_);
    POINT p{};
    if (at) {
      const double s = scale();
      const RECT area = view_rect();
      // at is logical and relative to the own view, so it is scaled and offset below the top band
      // before conversion to screen coordinates. Without at, the menu opens at the cursor.
      p = {area.left + round_px(at->x * s), area.top + round_px(at->y * s)};
      ::ClientToScreen(hwnd_, &p);
    } else {
      ::GetCursorPos(&p);
    }
    // The menu's loop is modal: it runs after this call has been answered.
    return app->post([self = shared_from_this(), menu = std::move(menu), on_chosen = std::move(on_chosen), p] {
      if (!self->hwnd_) return;
      // on_chosen runs only when the user picked an item and a callback was given.
      if (auto chosen = track_node_menu(self->hwnd_, *menu, p); chosen && on_chosen) on_chosen(chosen);
    });
  });
}

vk::Result<std::shared_ptr<WebView>> WinWindow::add_child_webview(const ChildWebviewConfig& c) {
  auto app = app_.lock();
  if (!app) return vk::error("the application has ended");
  return on_main([&]() -> vk::Result<std::shared_ptr<WebView>> {
    // Labels are shared across all web views of the app, so an empty or already taken label is
    // refused before anything is created.
    if (c.label.empty()) return vk::error("a web view needs a label");
    if (app->labels().taken(c.label)) return vk::error("a web view labelled " + c.label + " already exists");
    auto view = std::make_shared<WinWebView>(*app, c.label, label_, true);
    view->set_bounds(c.bounds);
    ViewConfig config;
    config.label = c.label;
    config.window_label = label_;
    config.parent = hwnd_;
    config.bounds = child_rect(c.bounds);
    config.url = c.url;
    config.program_view = false;
    config.data_directory = c.data_directory;
    config.refuse_local_ports = c.refuse_local_ports;
    config.on_navigation = c.on_navigation;
    config.on_page_load = c.on_page_load;
    VK_TRY_ASSIGN(auto hosted, app->engine().create_view(config));
    view->attach(std::move(hosted));
    // If registering the label fails, the new view is dropped so that no unregistered view stays
    // alive inside the window.
    if (auto added = app->labels().add_webview(view); !added) {
      view->drop();
      return added.failure();
    }
    // Listing the child lets layout, discard and WM_DESTROY reach it.
    children_.push_back(view);
    return std::shared_ptr<WebView>(view);
  });
}

vk::Result<void*> WinWindow::native_handle() {
  return query<void*>([&] { return static_cast<void*>(hwnd_); });
}

LRESULT CALLBACK WinWindow::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Messages that arrive before WM_NCCREATE, or after the user data is cleared, find no object and
  // get default handling.
  auto* self = window_object<WinWindow>(window, message, lparam);
  // Setting hwnd_ here lets handle use it while CreateWindowExW is still running.
  if (self != nullptr && message == WM_NCCREATE) self->hwnd_ = window;
  if (self == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

LRESULT WinWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_NCCALCSIZE:
      // Only the computing call (wparam nonzero) of a frameless, windowed window is changed.
      if (wparam && !decorated_ && !fullscreen_) {
        // The caption goes; the side and bottom frames stay, for resizing, snap and the shadow. A
        // maximized window hangs its frame off the monitor on every side, the top too.
        auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
        const LONG top = params->rgrc[0].top;
        // DefWindowProcW computes every frame edge. Putting the old top back then removes the
        // caption and top frame while the sides and bottom stay.
        const LRESULT r = ::DefWindowProcW(hwnd_, message, wparam, lparam);
        params->rgrc[0].top = top;
        if (::IsZoomed(hwnd_)) {
          // A maximized window's frame hangs off the monitor, so the top is pushed down by the
          // size frame plus padded border to keep the content on screen.
          const UINT dpi = ::GetDpiForWindow(hwnd_);
          params->rgrc[0].top += ::GetSystemMetricsForDpi(SM_CYSIZEFRAME, dpi) +
                                 ::GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
        }
        return r;
      }
      break;
    case WM_NCHITTEST:
      if (!decorated_ && resizable_) {
        // Hits on the frame the default found are kept, and only hits it places in the client area
        // are looked at further.
        const LRESULT r = ::DefWindowProcW(hwnd_, message, wparam, lparam);
        if (r != HTCLIENT) return r;
        // Casting to short keeps negative screen coordinates, which occur on monitors left of or
        // above the primary one.
        POINT p{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
        ::ScreenToClient(hwnd_, &p);
        if (p.y < top_band()) {
          // Corner zones are twice the size-frame width, so grabbing near a top corner resizes
          // diagonally.
          const int corner = ::GetSystemMetricsForDpi(SM_CXSIZEFRAME, ::GetDpiForWindow(hwnd_)) * 2;
          const RECT area = client_rect(hwnd_);
          if (p.x < corner) return HTTOPLEFT;
          if (p.x >= area.right - corner) return HTTOPRIGHT;
          return HTTOP;
        }
        return r;
      }
      break;
    case WM_GETMINMAXINFO:
      if (min_size_) {
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        // The logical minimum is scaled and widened by the frame and top band, the same way
        // set_size computes outer sizes.
        const double s = scale();
        const RECT outer = window_rect(hwnd_);
        const RECT inner = view_rect();
        const int extra_w = (outer.right - outer.left) - (inner.right - inner.left);
        const int extra_h = (outer.bottom - outer.top) - (inner.bottom - inner.top);
        info->ptMinTrackSize.x = round_px(min_size_->width * s) + extra_w;
        info->ptMinTrackSize.y = round_px(min_size_->height * s) + extra_h;
        return 0;
      }
      break;
    case WM_CLOSE:
      // The same path as close(): the hook may veto, otherwise the window is destroyed.
      if (!ask_close()) ::DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY: {
      // keep holds this object alive in case window_gone releases the app's last reference to it.
      // The teardown matches discard, but also reports the window gone to the app.
      auto keep = shared_from_this();
      events_ = false;
      for (auto& child : children_) child->drop();
      if (view_) view_->drop();
      ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      if (auto app = app_.lock()) app->window_gone(label_);
      return 0;
    }
    case WM_ACTIVATE: {
      // The view takes focus on every activation. The Focused event fires only when the state
      // actually changes, and break lets default handling run too.
      const bool active = LOWORD(wparam) != WA_INACTIVE;
      if (active && view_ && view_->hosted()) view_->hosted()->take_focus();
      if (active != focused_) {
        focused_ = active;
        WindowEvent ev;
        ev.kind = WindowEvent::Kind::Focused;
        ev.focused = active;
        fire(ev);
      }
      break;
    }
    case WM_SIZE: {
      // layout itself skips a minimized window. No Resized event fires for minimizing, and one
      // fires otherwise only when the view size differs from the last reported size.
      layout();
      if (wparam == SIZE_MINIMIZED) break;
      const RECT r = view_rect();
      const PhysicalSize size{static_cast<std::uint32_t>(std::max<LONG>(0, r.right - r.left)),
                              static_cast<std::uint32_t>(std::max<LONG>(0, r.bottom - r.top))};
      if (!(size == last_size_)) {
        last_size_ = size;
        WindowEvent ev;
        ev.kind = WindowEvent::Kind::Resized;
        ev.size = size;
        fire(ev);
      }
      break;
    }
    case WM_MOVE: {
      // The view is told about every move, even while minimized. The Moved event skips minimized
      // windows, whose position is off-screen.
      if (view_ && view_->hosted()) view_->hosted()->parent_moved();
      if (::IsIconic(hwnd_)) break;
      const RECT r = window_rect(hwnd_);
      const PhysicalPosition pos{r.left, r.top};
      if (!(pos == last_position_)) {
        last_position_ = pos;
        WindowEvent ev;
        ev.kind = WindowEvent::Kind::Moved;
        ev.position = pos;
        fire(ev);
      }
      break;
    }
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      const RECT r = view_rect();
      WindowEvent ev;
      ev.kind = WindowEvent::Kind::ScaleFactorChanged;
      // HIWORD(wparam) is the new DPI, so 120 gives scale 1.25. The size is read after the resize
      // above.
      ev.scale_factor = HIWORD(wparam) / 96.0;
      ev.size = {static_cast<std::uint32_t>(std::max<LONG>(0, r.right - r.left)),
                 static_cast<std::uint32_t>(std::max<LONG>(0, r.bottom - r.top))};
      fire(ev);
      return 0;
    }
    case WM_SETTINGCHANGE:
      // Only the color-set notification matters, and only while no explicit theme is set.
      if (lparam && std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) == L"ImmersiveColorSet" && !theme_) {
        apply_theme();
        WindowEvent ev;
        ev.kind = WindowEvent::Kind::ThemeChanged;
        ev.theme = system_theme();
        fire(ev);
      }
      break;
    default:
      break;
  }
  // Every case that breaks instead of returning still gets the system's default handling.
  return ::DefWindowProcW(hwnd_, message, wparam, lparam);
}

}  // namespace webshell::windows
