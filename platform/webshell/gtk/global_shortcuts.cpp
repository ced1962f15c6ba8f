// Global shortcuts: X11 key grabs on the root window.
#include "gtk_app.hpp"
#include "keysyms.hpp"

#include <webshell/guarded.hpp>

#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <map>
#include <mutex>

namespace webshell::gtk {

// Named keys first; any other string goes to XStringToKeysym, which gives NoSymbol for a name it
// does not know, and register_shortcut refuses that.
KeySym keysym_for(const std::string& key) {
  static const std::map<std::string, KeySym> named = {
      {"Escape", XK_Escape},    {"Space", XK_space},     {"Enter", XK_Return},       {"Tab", XK_Tab},
      {"Backspace", XK_BackSpace}, {"Delete", XK_Delete}, {"Insert", XK_Insert},     {"Home", XK_Home},
      {"End", XK_End},          {"PageUp", XK_Prior},    {"PageDown", XK_Next},      {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},   {"ArrowLeft", XK_Left},  {"ArrowRight", XK_Right}};
  if (auto it = named.find(key); it != named.end()) return it->second;
  return XStringToKeysym(key.c_str());  // letters, digits, F1..F24
}

namespace {

class GShortcuts : public GlobalShortcuts {
 public:
  explicit GShortcuts(GtkApp& app) : app_(app) {}

  vk::Result<void> register_shortcut(const Shortcut& s, ShortcutHandler handler) override {
    // Runs on the main thread, where grabs_ and the filter live; the shortcut's text is the key,
    // so registering the same shortcut twice is refused.
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      const std::string text = s.to_string();
      if (grabs_.count(text)) return vk::error("shortcut " + text + " is already registered");
      Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
      const KeySym sym = keysym_for(s.key);
      // 0 stands for no key: either the name has no keysym or no key on this keyboard produces it.
      const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
      if (code == 0) return vk::error("the key of shortcut " + text + " is not on this keyboard");
      unsigned mods = 0;
      if (s.modifiers & Shortcut::Shift) mods |= ShiftMask;
      if (s.modifiers & Shortcut::Control) mods |= ControlMask;
      if (s.modifiers & Shortcut::Alt) mods |= Mod1Mask;
      if (s.modifiers & Shortcut::Super) mods |= Mod4Mask;
      // The filter is in place before the first grab, so no grabbed key event can arrive without
      // it.
      install_filter(dpy);
      GdkDisplay* gd = gdk_display_get_default();
      // A refused grab arrives later as an X error; the trap catches it, and XSync makes the
      // server answer before the trap is popped.
      gdk_x11_display_error_trap_push(gd);
      for_each_lock_variant(mods, [&](unsigned m) { XGrabKey(dpy, code, m, root(dpy), False, GrabModeAsync, GrabModeAsync); });
      XSync(dpy, False);
      // Some of the four grabs may have succeeded before one failed, so all four are released
      // again and any errors from that are ignored.
      if (gdk_x11_display_error_trap_pop(gd) != 0) {
        gdk_x11_display_error_trap_push(gd);
        for_each_lock_variant(mods, [&](unsigned m) { XUngrabKey(dpy, code, m, root(dpy)); });
        XSync(dpy, False);
        gdk_x11_display_error_trap_pop_ignored(gd);
        return vk::error("shortcut " + text + " is taken by another program");
      }
      // down starts false, so the first event that counts is a press.
      grabs_[text] = Grab{s, code, mods, std::move(handler), false};
      return {};
    });
  }

  vk::Result<void> unregister(const Shortcut& s) override {
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      const std::string text = s.to_string();
      auto it = grabs_.find(text);
      if (it == grabs_.end()) return vk::error("shortcut " + text + " is not registered");
      Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
      GdkDisplay* gd = gdk_display_get_default();
      gdk_x11_display_error_trap_push(gd);
      // Uses the code and masks stored at registration, which releases the same four grabs that
      // were made.
      for_each_lock_variant(it->second.mods, [&](unsigned m) { XUngrabKey(dpy, it->second.code, m, root(dpy)); });
      XSync(dpy, False);
      gdk_x11_display_error_trap_pop_ignored(gd);
      grabs_.erase(it);
      return {};
    });
  }

 private:
  // down remembers whether the last reported event was a press, which is how repeats and unmatched
  // releases are dropped.
  struct Grab {
    Shortcut shortcut;
    KeyCode code;
    unsigned mods;
    ShortcutHandler handler;
    bool down;
  };

  static ::Window root(Display* dpy) { return DefaultRootWindow(dpy); }

  // Caps Lock and Num Lock must not stop a shortcut from matching.
  template <class F>
  static void for_each_lock_variant(unsigned mods, F&& f) {
    // Control+Shift, for example, is grabbed four times: alone, with LockMask, with Mod2Mask and
    // with both.
    for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) f(mods | extra);
  }

  void install_filter(Display* dpy) {
    if (filter_installed_) return;
    filter_installed_ = true;
    // Held keys then repeat as presses only, so a press is reported once.
    XkbSetDetectableAutoRepeat(dpy, True, nullptr);
    gdk_window_add_filter(gdk_get_default_root_window(), &GShortcuts::filter, this);
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<GShortcuts*>(data);
    auto* e = static_cast<XEvent*>(xevent);
    if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // Lock bits and everything beyond the four modifiers are cleared, so the state compares equal
    // to the mods stored at registration.
    const unsigned state = e->xkey.state & ~(LockMask | Mod2Mask) & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    for (auto& [text, g] : self->grabs_) {
      if (g.code != e->xkey.keycode || g.mods != state) continue;
      const bool press = e->type == KeyPress;
      if (press == g.down) return GDK_FILTER_REMOVE;  // repeat
      g.down = press;
      // Copies, so that the call does not depend on g; erasing that entry of grabs_ while the
      // handler runs would leave g dangling.
      auto handler = g.handler;
      auto shortcut = g.shortcut;
      if (handler)
        guarded("shortcut handler", [&] { handler(shortcut, press ? ShortcutState::Pressed : ShortcutState::Released); });
      // Removed, so GDK does not deliver the grabbed key to any window as well.
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  GtkApp& app_;
  std::map<std::string, Grab> grabs_;  // main thread only
  bool filter_installed_ = false;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_global_shortcuts(GtkApp& app) { return std::make_unique<GShortcuts>(app); }

}  // namespace webshell::gtk
