/*
 * Registers system-wide hot keys on a message-only window that a thread of its own creates and
 * serves, and hands each press to the handler thread through `post_`. The constructor starts that
 * thread and blocks until the window exists or its creation has failed. Register and unregister
 * calls travel to that thread by SendMessageW, which waits, so `registered_` is only touched
 * there. The destructor posts WM_CLOSE, which unregisters every key and destroys the window; the
 * thread's loop then ends and the thread is joined.
 */
#include <webshell/windows_shortcuts.hpp>

#include "window_class.hpp"

#include <vk/win32_text.hpp>

#include <windows.h>

#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace webshell::windows {
namespace {

constexpr UINT kRegister = WM_APP + 1;
constexpr UINT kUnregister = WM_APP + 2;
constexpr wchar_t kClassName[] = L"VorkelGlobalShortcuts";

// Letters and digits are their own key codes; the parser gives every other key a canonical name.
std::optional<UINT> key_code(const std::string& key) {
  static const std::map<std::string, UINT> named = {
      {"Escape", VK_ESCAPE},   {"Space", VK_SPACE},    {"Enter", VK_RETURN},      {"Tab", VK_TAB},
      {"Backspace", VK_BACK},  {"Delete", VK_DELETE},  {"Insert", VK_INSERT},     {"Home", VK_HOME},
      {"End", VK_END},         {"PageUp", VK_PRIOR},   {"PageDown", VK_NEXT},     {"ArrowUp", VK_UP},
      {"ArrowDown", VK_DOWN},  {"ArrowLeft", VK_LEFT}, {"ArrowRight", VK_RIGHT}};
  // Named keys are looked up first, so a name such as "End" is never read as a letter or an F key.
  if (auto it = named.find(key); it != named.end()) return it->second;
  if (key.size() == 1 && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9'))) {
    // Only lower-case letters and digits are accepted; a letter's key code is its upper-case ASCII
    // code, so "q" gives 'Q' (0x51).
    return static_cast<UINT>(key[0] >= 'a' ? key[0] - 'a' + 'A' : key[0]);
  }
  // "F12" has three characters and only digits after the F, so n is 12 and the code is VK_F1 + 11;
  // "F0", "F25" and "Fx" give no code.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && key.find_first_not_of("0123456789", 1) == std::string::npos) {
    const int n = std::stoi(key.substr(1));
    if (n >= 1 && n <= 24) return static_cast<UINT>(VK_F1 + n - 1);
  }
  return std::nullopt;
}

UINT modifier_flags(std::uint32_t modifiers) {
  // MOD_NOREPEAT is always set, so a held combination reports a single press.
  UINT flags = MOD_NOREPEAT;
  if (modifiers & Shortcut::Control) flags |= MOD_CONTROL;
  if (modifiers & Shortcut::Alt) flags |= MOD_ALT;
  if (modifiers & Shortcut::Shift) flags |= MOD_SHIFT;
  if (modifiers & Shortcut::Super) flags |= MOD_WIN;
  return flags;
}

// A call carried to the window's thread; SendMessageW waits for it.
struct Request {
  const Shortcut& shortcut;
  ShortcutHandler handler;
  vk::Result<void> result;
};

class HotKeys final : public GlobalShortcuts {
 public:
  explicit HotKeys(Post post) : post_(std::move(post)) {
    std::promise<vk::Result<HWND>> ready;
    auto window = ready.get_future();
    // The lambda keeps a reference to the local `ready`; it stays valid because `window.get()`
    // blocks until `serve` has set it, whether or not the window was made.
    thread_ = std::thread([this, &ready] { serve(ready); });
    auto made = window.get();
    if (made) {
      window_ = made.value();
    } else {
      error_ = made.error();
    }
  }
  ~HotKeys() override {
    // With no window, `serve` has already returned, so the join still ends.
    if (window_) ::PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }

  vk::Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override {
    return send(kRegister, shortcut, std::move(handler));
  }
  vk::Result<void> unregister(const Shortcut& shortcut) override { return send(kUnregister, shortcut, {}); }

 private:
  struct Registered {
    Shortcut shortcut;
    ShortcutHandler handler;
  };

  vk::Result<void> send(UINT message, const Shortcut& shortcut, ShortcutHandler handler) {
    if (!window_) return vk::error("global shortcuts are not available: " + error_);
    // `request` refers to the caller's `shortcut`, which stays valid because SendMessageW returns
    // only after the window procedure has filled in `result`.
    Request request{shortcut, std::move(handler), {}};
    ::SendMessageW(window_, message, 0, reinterpret_cast<LPARAM>(&request));
    return request.result;
  }

  void serve(std::promise<vk::Result<HWND>>& ready) {
    // Held in a static, so the class is registered once per process however many instances are
    // made.
    static const ATOM registered = register_window_class(kClassName, &HotKeys::window_proc);
    (void)registered;
    // Passes `this` as the creation parameter, from which `window_object` finds the instance for
    // later messages.
    HWND window = ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    ::GetModuleHandleW(nullptr), this);
    if (!window) {
      ready.set_value(vk::error(vk::text::system_error_text(::GetLastError())));
      return;
    }
    ready.set_value(window);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
  }

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = window_object<HotKeys>(window, message, lparam);
    // Until the instance is attached to the window, messages get the default handling.
    if (self == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
      case kRegister: {
        auto& r = *reinterpret_cast<Request*>(lparam);
        r.result = self->add(window, r.shortcut, std::move(r.handler));
        return 0;
      }
      case kUnregister: {
        auto& r = *reinterpret_cast<Request*>(lparam);
        r.result = self->remove(window, r.shortcut);
        return 0;
      }
      case WM_HOTKEY:
        if (auto it = self->registered_.find(static_cast<int>(wparam)); it != self->registered_.end()) {
          // The handler and shortcut are copied into the posted call, so an unregister that runs
          // before the call cannot take them away from it.
          self->post_([handler = it->second.handler, shortcut = it->second.shortcut] {
            handler(shortcut, ShortcutState::Pressed);
          });
        }
        return 0;
      case WM_CLOSE:
        // Every hot key is released before the window that owns it is destroyed.
        for (const auto& [id, r] : self->registered_) ::UnregisterHotKey(window, id);
        self->registered_.clear();
        ::DestroyWindow(window);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
  }

  // The window's thread only, as `registered_` is.
  vk::Result<void> add(HWND window, const Shortcut& shortcut, ShortcutHandler handler) {
    const std::string text = shortcut.to_string();
    // A shortcut equal to one already held is refused before any system call; `find` compares each
    // entry in turn.
    if (find(shortcut) != registered_.end()) return vk::error("shortcut " + text + " is already registered");
    const auto code = key_code(shortcut.key);
    if (!code) return vk::error("the key of shortcut " + text + " has no key code");
    // The first unused id counting up from 1: with ids 1, 2 and 4 taken, the new key gets 3.
    int id = 1;  // the lowest free one; applications have up to 0xBFFF
    while (registered_.count(id)) ++id;
    if (!::RegisterHotKey(window, id, modifier_flags(shortcut.modifiers), *code)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HOTKEY_ALREADY_REGISTERED) return vk::error("shortcut " + text + " is taken by another program");
      return vk::error("shortcut " + text + ": " + vk::text::system_error_text(err));
    }
    // Recorded only after RegisterHotKey succeeds, so a failed registration leaves `registered_`
    // as it was.
    registered_.emplace(id, Registered{shortcut, std::move(handler)});
    return {};
  }

  vk::Result<void> remove(HWND window, const Shortcut& shortcut) {
    const auto it = find(shortcut);
    if (it == registered_.end()) return vk::error("shortcut " + shortcut.to_string() + " is not registered");
    ::UnregisterHotKey(window, it->first);
    registered_.erase(it);
    return {};
  }

  std::map<int, Registered>::iterator find(const Shortcut& shortcut) {
    for (auto it = registered_.begin(); it != registered_.end(); ++it) {
      if (it->second.shortcut == shortcut) return it;
    }
    return registered_.end();
  }

  const Post post_;
  std::thread thread_;
  HWND window_ = nullptr;  // set once before any call; null when the window could not be made
  std::string error_;
  std::map<int, Registered> registered_;  // by hot key id
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_global_shortcuts(Post post) { return std::make_unique<HotKeys>(std::move(post)); }

}  // namespace webshell::windows
