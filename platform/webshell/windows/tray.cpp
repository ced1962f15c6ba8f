// The tray icon: a notification-area icon (version 4) of a hidden window of its own, which hears the
// icon's mouse messages and Explorer's restarts. The window is a top-level one, never shown: a
// message-only window cannot take the foreground, which a popup menu needs to close on a click
// elsewhere.
#include "menu.hpp"
#include "tray.hpp"
#include "win_app.hpp"
#include "window_class.hpp"

#include <webshell/guarded.hpp>

#include <vk/win32_text.hpp>

#include <shellapi.h>
#include <windowsx.h>

#include <array>

namespace webshell::windows {

vk::Result<std::wstring> tray_tip(const std::string& text) {
  VK_TRY_ASSIGN(std::wstring tip, vk::text::widen(text));
  constexpr std::size_t kMax = std::size(NOTIFYICONDATAW{}.szTip) - 1;
  if (tip.size() > kMax) tip.resize(IS_HIGH_SURROGATE(tip[kMax - 1]) ? kMax - 1 : kMax);
  return tip;
}

bool pointer_left(const std::optional<RECT>& icon, POINT cursor, POINT last, bool told_since) {
  if (icon) return !::PtInRect(&*icon, cursor);
  return !told_since && (cursor.x != last.x || cursor.y != last.y);
}

namespace {

// The event a version-4 message of the notification area tells of (the mouse message in lParam's low
// word, the pointer in wParam), as Click, DoubleClick or Move; none for the others.
std::optional<TrayIconEvent> tray_icon_event(WPARAM wparam, LPARAM lparam) {
  using Kind = TrayIconEvent::Kind;
  using Button = TrayIconEvent::Button;
  using State = TrayIconEvent::ButtonState;
  struct Mouse {
    UINT message;
    Kind kind;
    Button button;
    State state;
  };
  static constexpr std::array<Mouse, 10> kMouse = {{
      {WM_LBUTTONDOWN, Kind::Click, Button::Left, State::Down},
      {WM_LBUTTONUP, Kind::Click, Button::Left, State::Up},
      {WM_LBUTTONDBLCLK, Kind::DoubleClick, Button::Left, State::Up},
      {WM_RBUTTONDOWN, Kind::Click, Button::Right, State::Down},
      {WM_RBUTTONUP, Kind::Click, Button::Right, State::Up},
      {WM_RBUTTONDBLCLK, Kind::DoubleClick, Button::Right, State::Up},
      {WM_MBUTTONDOWN, Kind::Click, Button::Middle, State::Down},
      {WM_MBUTTONUP, Kind::Click, Button::Middle, State::Up},
      {WM_MBUTTONDBLCLK, Kind::DoubleClick, Button::Middle, State::Up},
      {WM_MOUSEMOVE, Kind::Move, Button::Left, State::Up},
  }};
  for (const Mouse& m : kMouse) {
    if (m.message != LOWORD(lparam)) continue;
    TrayIconEvent ev;
    ev.kind = m.kind;
    ev.button = m.button;
    ev.state = m.state;
    ev.position = {static_cast<double>(GET_X_LPARAM(wparam)), static_cast<double>(GET_Y_LPARAM(wparam))};
    return ev;
  }
  return std::nullopt;  // NIN_SELECT, WM_CONTEXTMENU and the like repeat a click already told
}

constexpr UINT_PTR kLeaveTimer = 1;
// How often the pointer is looked for while it is over the icon: the notification area tells of
// moves over the icon, never of the pointer leaving it.
constexpr UINT kLeaveCheckMs = 200;

// Sent to every top-level window when Explorer (re)starts and its notification area is empty.
UINT taskbar_created() {
  static const UINT message = ::RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

class WinTray final : public TrayIcon, public std::enable_shared_from_this<WinTray> {
  using Kind = TrayIconEvent::Kind;
  using Button = TrayIconEvent::Button;
  using State = TrayIconEvent::ButtonState;

 public:
  WinTray(WinApp& app, TrayConfig config) : app_(app), config_(std::move(config)) {}

  // Main thread (make_tray's deleter sees to it): the window is the main thread's.
  ~WinTray() override {
    if (window_) {
      remove();
      ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      ::DestroyWindow(window_);
    }
    if (own_icon_) ::DestroyIcon(icon_);
  }

  vk::Result<void> build() {
    static const ATOM registered = register_window_class(kTrayWindowClass, &WinTray::window_proc);
    (void)registered;
    VK_TRY_ASSIGN(std::wstring title, vk::text::widen(config_.id));
    VK_TRY_ASSIGN(tip_, tray_tip(config_.tooltip.value_or("")));
    window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, title.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr,
                                nullptr, ::GetModuleHandleW(nullptr), this);
    if (!window_) return vk::error("tray icon " + config_.id + ": " + vk::text::system_error_text(::GetLastError()));
    // An elevated program would not hear an unelevated Explorer's restart otherwise.
    ::ChangeWindowMessageFilterEx(window_, taskbar_created(), MSGFLT_ALLOW, nullptr);
    use_icon(config_.icon);
    show_or_hide();
    return {};
  }

  const std::string& id() const override { return config_.id; }
  vk::Result<void> set_icon(const std::optional<RgbaImage>& icon) override {
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      config_.icon = icon;
      const HICON old = icon_;
      const bool owned = own_icon_;
      use_icon(icon);
      modify(NIF_ICON);
      if (owned) ::DestroyIcon(old);  // only once the notification area has the new one
      return {};
    });
  }
  vk::Result<void> set_tooltip(const std::optional<std::string>& tooltip) override {
    VK_TRY_ASSIGN(std::wstring tip, tray_tip(tooltip.value_or("")));
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      config_.tooltip = tooltip;
      tip_ = std::move(tip);
      modify(NIF_TIP | NIF_SHOWTIP);
      return {};
    });
  }
  // Windows lists notification-area icons by their tooltip; the title is only kept.
  vk::Result<void> set_title(const std::optional<std::string>& title) override {
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      config_.title = title;
      return {};
    });
  }
  vk::Result<void> set_visible(bool visible) override {
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      if (retired_) return {};
      visible_ = visible;
      show_or_hide();
      return {};
    });
  }
  vk::Result<void> set_menu(std::shared_ptr<MenuNode> menu, MenuChosen on_chosen) override {
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      page_menu_ = std::move(menu);
      page_chosen_ = std::move(on_chosen);
      return {};
    });
  }
  vk::Result<void> set_menu_on_left_click(bool open) override {
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      config_.menu_on_left_click = open;
      return {};
    });
  }
  vk::Result<void> set_menu_on_right_click(bool open) override {
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      config_.menu_on_right_click = open;
      return {};
    });
  }
  // Posted, not run in the call: the menu's loop would hold the caller until the menu closed.
  vk::Result<void> show_menu() override {
    return app_.post([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      POINT at{};
      ::GetCursorPos(&at);
      self->popup_menu(at);
    });
  }
  vk::Result<bool> shown_by_host() override {
    return app_.call_main<vk::Result<bool>>([&]() -> vk::Result<bool> { return added_; });
  }
  // Off the desktop for good.
  void retire() {
    retired_ = true;
    remove();
  }

 private:
  NOTIFYICONDATAW data(UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window_;
    nid.uID = kTrayIconId;
    nid.uFlags = flags;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = icon_;
    tip_.copy(nid.szTip, tip_.size());  // tray_tip left room for the terminating zero
    return nid;
  }

  void show_or_hide() {
    if (visible_ && !retired_) {
      if (!added_) add();
    } else {
      remove();
    }
  }
  void add() {
    NOTIFYICONDATAW nid = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    // TaskbarCreated goes to every top-level window, also while the notification area still holds
    // the icon: then it is updated instead.
    added_ = ::Shell_NotifyIconW(NIM_ADD, &nid) || ::Shell_NotifyIconW(NIM_MODIFY, &nid);
    if (!added_) return;
    nid.uVersion = NOTIFYICON_VERSION_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &nid);
  }
  void remove() {
    end_hover();
    if (!added_) return;
    NOTIFYICONDATAW nid = data(0);
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    added_ = false;
  }
  void modify(UINT flags) {
    if (!added_) return;
    NOTIFYICONDATAW nid = data(flags);
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  // The icon given, else the app's default window icon, else the system's icon of a program.
  void use_icon(const std::optional<RgbaImage>& icon) {
    const std::optional<RgbaImage>& img = icon ? icon : app_.context().default_window_icon;
    HICON made = img && img->whole() ? icon_from_rgba(*img) : nullptr;
    own_icon_ = made != nullptr;
    icon_ = made ? made : ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  }

  void dispatch(const TrayIconEvent& ev) {
    if (config_.on_icon_event) guarded("tray handler", [&] { config_.on_icon_event(app_.handle(), ev); });
  }
  bool menu_on(Button button) const {
    return button == Button::Left ? config_.menu_on_left_click
           : button == Button::Right ? config_.menu_on_right_click
                                     : false;
  }

  void on_icon_message(WPARAM wparam, LPARAM lparam) {
    if (HIWORD(lparam) != kTrayIconId) return;
    auto ev = tray_icon_event(wparam, lparam);
    if (!ev) return;
    ev->id = config_.id;
    const POINT at{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
    if (ev->kind == Kind::Move) {
      last_pointer_ = at;
      told_ = true;
      if (!hovering_) {
        hovering_ = true;
        ev->kind = Kind::Enter;
        ::SetTimer(window_, kLeaveTimer, kLeaveCheckMs, nullptr);
      }
    }
    dispatch(*ev);
    if (ev->kind == Kind::Click && ev->state == State::Up && menu_on(ev->button)) popup_menu(at);
  }

  void check_leave() {
    POINT cursor{};
    if (!::GetCursorPos(&cursor)) return;
    NOTIFYICONIDENTIFIER which{};
    which.cbSize = sizeof which;
    which.hWnd = window_;
    which.uID = kTrayIconId;
    RECT rect{};
    std::optional<RECT> icon;
    if (SUCCEEDED(::Shell_NotifyIconGetRect(&which, &rect))) icon = rect;
    const bool left = pointer_left(icon, cursor, last_pointer_, told_);
    told_ = false;
    if (!left) return;
    end_hover();
    TrayIconEvent ev;
    ev.id = config_.id;
    ev.kind = Kind::Leave;
    ev.position = {static_cast<double>(cursor.x), static_cast<double>(cursor.y)};
    dispatch(ev);
  }
  void end_hover() {
    if (!hovering_) return;
    hovering_ = false;
    ::KillTimer(window_, kLeaveTimer);
  }

  // The page's menu, built afresh from its tree, else the native one; at `at`, physical pixels.
  void popup_menu(POINT at) {
    if (page_menu_) {
      const auto menu = page_menu_;  // set_menu may run inside the menu's loop
      const auto chosen = page_chosen_;
      auto node = track_node_menu(window_, *menu, at);
      if (node && chosen) guarded("menu choice", [&] { chosen(node); });
    } else if (const auto menu = config_.menu; native_menu(menu.get())) {
      if (auto id = track_native_menu(window_, *menu, at)) app_.dispatch_menu_event(*id);
    }
  }

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = window_object<WinTray>(window, message, lparam);
    // Held while the message is handled: a handler, or a closure run inside a menu's loop, may drop
    // the last other reference. None while the icon is being destroyed.
    const std::shared_ptr<WinTray> keep = self ? self->weak_from_this().lock() : nullptr;
    if (!keep) return ::DefWindowProcW(window, message, wparam, lparam);
    if (message == kTrayMessage) {
      keep->on_icon_message(wparam, lparam);
      return 0;
    }
    if (message != WM_NULL && message == taskbar_created()) {
      keep->added_ = false;  // the new notification area starts empty
      keep->show_or_hide();
      return 0;
    }
    if (message == WM_TIMER && wparam == kLeaveTimer) {
      keep->check_leave();
      return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  WinApp& app_;
  TrayConfig config_;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  bool own_icon_ = false;  // made from an image, not the system's shared icon
  std::wstring tip_;
  bool visible_ = true;
  bool added_ = false;    // the notification area holds the icon
  bool retired_ = false;  // removed from the app: shows nothing any more
  bool hovering_ = false;
  bool told_ = false;  // a move was told since the last look for the pointer
  POINT last_pointer_{};
  std::shared_ptr<MenuNode> page_menu_;
  MenuChosen page_chosen_;
};

}  // namespace

vk::Result<std::shared_ptr<TrayIcon>> make_tray(WinApp& app, TrayConfig config) {
  return app.call_main<vk::Result<std::shared_ptr<TrayIcon>>>([&]() -> vk::Result<std::shared_ptr<TrayIcon>> {
    if (config.id.empty()) return vk::error("a tray icon needs an id");
    // Dropped on the main thread, which owns its window; at once once the loop is over.
    std::shared_ptr<WinTray> tray(new WinTray(app, std::move(config)), [&app](WinTray* t) {
      if (app.on_main_thread() || !app.post([t] { delete t; })) delete t;
    });
    VK_TRY(tray->build());
    app.tray_retirers()[tray->id()] = [weak = std::weak_ptr<WinTray>(tray)] {
      if (auto t = weak.lock()) t->retire();
    };
    return std::shared_ptr<TrayIcon>(tray);
  });
}

}  // namespace webshell::windows
