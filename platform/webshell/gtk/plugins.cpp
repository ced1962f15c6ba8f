/*
 * Provides the GTK and X11 desktop services: dialogs waited on from worker threads, URL opening
 * and file revealing, global shortcuts as X key grabs on the root window, native and page-built
 * menus, and tray icons. Most public calls move to the main thread through call_main or post,
 * because GTK objects and the grab table live there. A dialog blocks its worker on shared state
 * that the main thread's response handler fills, and it polls so that app exit releases the
 * worker. A tray icon starts as a StatusNotifierItem and gets a GtkStatusIcon only once the item
 * reports that no watcher takes it.
 */
#include "gtk_app.hpp"
#include "status_notifier.hpp"

#include <webshell/guarded.hpp>

#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

namespace webshell::gtk {

// Wraps 8-bit RGBA with alpha. Rows are width * 4 bytes, so a 16x16 image has 64-byte rows and
// 1024 bytes in all. g_bytes_new copies the pixels, so `image` may go once this returns.
GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                            static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

namespace {

// ---- dialogs ------------------------------------------------------------------------------------

// Shows a dialog on the main thread and waits for its answer on the calling (worker) thread. Gives
// `fallback` at once when the app is exiting, so a worker never holds up the exit.
template <class T>
T run_dialog(GtkApp& app, std::function<GtkWidget*()> make, std::function<T(GtkWidget*, int)> answer, T fallback) {
  // Waiting here would block the very loop that must show the dialog, so the main thread gets the
  // fallback at once.
  if (app.on_main_thread()) {
    std::fprintf(stderr, "a dialog was asked for on the main thread; dialogs are waited on from workers\n");
    return fallback;
  }
  if (app.exiting()) return fallback;
  // Shared by the waiting worker and the main-thread code through shared_ptr, so either side may
  // finish first without the other's state going away.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool abandoned = false;
  };
  auto state = std::make_shared<State>();
  auto posted = app.post([&app, state, make = std::move(make), answer = std::move(answer)] {
    {
      std::lock_guard lock(state->mu);
      // A worker that has already given up gets no dialog built at all.
      if (state->abandoned) return;
    }
    GtkWidget* dialog = make();
    app.track_dialog(dialog);
    struct Ctx {
      GtkApp* app;
      std::shared_ptr<State> state;
      std::function<T(GtkWidget*, int)> answer;
    };
    // The context lives on the heap with the signal connection and is deleted by the closure's
    // destroy notify when the handler goes with the dialog.
    auto* ctx = new Ctx{&app, state, answer};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          T v = c->answer(GTK_WIDGET(d), response);
          c->app->untrack_dialog(GTK_WIDGET(d));
          {
            std::lock_guard lock(c->state->mu);
            // Only the first response is kept. A later one, if any comes, leaves the stored answer
            // as it is.
            if (!c->state->value) c->state->value = std::move(v);
          }
          c->state->cv.notify_all();
          // The dialog is destroyed only after the answer is stored and the worker woken, because
          // `answer` reads from the widget.
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        ctx, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
  });
  // A post that was refused, for example after the loop ended, means the dialog will never run.
  if (!posted) return fallback;
  std::unique_lock lock(state->mu);
  // Wakes every 50 ms to check for exit. `abandoned` is set under the same lock the main-thread
  // closure checks, so a dialog not yet built never will be.
  while (!state->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return state->value.has_value(); })) {
    if (app.exiting()) {
      state->abandoned = true;
      return fallback;
    }
  }
  return std::move(*state->value);
}

class GDialogs : public Dialogs {
 public:
  explicit GDialogs(GtkApp& app) : app_(app) {}

  // Accept and Reject are the only buttons. Closing the window gives some other response, which
  // counts as false, the same as cancelling.
  bool message(const MessageDialog& d) override {
    return run_dialog<bool>(
        app_,
        [d] {
          GtkWidget* w = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                                d.level == MessageDialog::Level::Warning ? GTK_MESSAGE_WARNING
                                                                                         : GTK_MESSAGE_INFO,
                                                GTK_BUTTONS_NONE, "%s", d.message.c_str());
          gtk_window_set_title(GTK_WINDOW(w), d.title.c_str());
          if (!d.cancel_label.empty()) gtk_dialog_add_button(GTK_DIALOG(w), d.cancel_label.c_str(), GTK_RESPONSE_REJECT);
          gtk_dialog_add_button(GTK_DIALOG(w), d.ok_label.c_str(), GTK_RESPONSE_ACCEPT);
          gtk_dialog_set_default_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
          gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
          return w;
        },
        [](GtkWidget*, int response) { return response == GTK_RESPONSE_ACCEPT; }, false);
  }

  // With overwrite confirmation on, GTK asks the user before accepting an existing file, so an
  // accepted name may already exist.
  std::optional<std::filesystem::path> save_file(const SaveDialog& d) override {
    return run_dialog<std::optional<std::filesystem::path>>(
        app_,
        [d] {
          GtkWidget* w = gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                     GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
          gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(w), TRUE);
          gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(w), d.default_name.c_str());
          return w;
        },
        chosen, std::nullopt);
  }

  std::optional<std::filesystem::path> pick_folder() override {
    return run_dialog<std::optional<std::filesystem::path>>(
        app_,
        [] {
          return gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                             GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
        },
        chosen, std::nullopt);
  }

  // nullopt on cancel. An accepted dialog gives the chosen local filenames, and g_slist_free_full
  // frees both the strings and the list.
  std::optional<std::vector<std::filesystem::path>> open_files(bool multiple) override {
    return run_dialog<std::optional<std::vector<std::filesystem::path>>>(
        app_,
        [multiple] {
          GtkWidget* w = gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                     GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
          gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(w), multiple ? TRUE : FALSE);
          return w;
        },
        [](GtkWidget* w, int response) -> std::optional<std::vector<std::filesystem::path>> {
          if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
          std::vector<std::filesystem::path> out;
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(w));
          for (GSList* n = names; n; n = n->next) out.emplace_back(static_cast<char*>(n->data));
          g_slist_free_full(names, g_free);
          return out;
        },
        std::nullopt);
  }

 private:
  // nullopt when the dialog was not accepted or the choice has no local filename.
  static std::optional<std::filesystem::path> chosen(GtkWidget* w, int response) {
    if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w));
    if (!name) return std::nullopt;
    std::filesystem::path p(name);
    g_free(name);
    return p;
  }
  GtkApp& app_;
};

// ---- opener -------------------------------------------------------------------------------------

class GOpener : public Opener {
 public:
  // `with` runs that program with the URL as its only argument, found on PATH and not waited on.
  // Without it, the URL goes to the scheme's default handler. Any GError becomes the returned
  // error.
  vk::Result<void> open_url(const std::string& url, const std::optional<std::string>& with) override {
    GError* err = nullptr;
    if (with) {
      // An argument vector, never a shell line.
      gchar* argv[] = {const_cast<gchar*>(with->c_str()), const_cast<gchar*>(url.c_str()), nullptr};
      if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err))
        return failure(err);
      return {};
    }
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return failure(err);
    return {};
  }

  // Tries the FileManager1 ShowItems call on the session bus, waiting up to 2000 ms, and falls
  // back to opening the parent folder.
  vk::Result<void> reveal_item_in_dir(const std::filesystem::path& path) override {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &err);
    if (!uri) return failure(err);
    // The desktop's file manager selects the item; without one, open the folder.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      const gchar* uris[] = {uri, nullptr};
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      g_object_unref(bus);
      if (r) {
        g_variant_unref(r);
        g_free(uri);
        return {};
      }
    }
    // Reached without a session bus or after a failed call. The item's own URI is freed and the
    // folder's URI is made instead.
    g_free(uri);
    gchar* dir_uri = g_filename_to_uri(std::filesystem::absolute(path).parent_path().c_str(), nullptr, &err);
    if (!dir_uri) return failure(err);
    const bool ok = g_app_info_launch_default_for_uri(dir_uri, nullptr, &err);
    g_free(dir_uri);
    if (!ok) return failure(err);
    return {};
  }

 private:
  // Frees `err` after copying its message. A null `err` gives a generic text.
  static vk::Error failure(GError* err) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return vk::error(text);
  }
};

// ---- global shortcuts (X11 key grabs on the root window) ----------------------------------------

KeySym keysym_for(const std::string& key) {
  // Names whose X keysym spelling differs, for example "ArrowUp" to XK_Up and "PageUp" to
  // XK_Prior.
  static const std::map<std::string, KeySym> named = {
      {"Escape", XK_Escape},    {"Space", XK_space},     {"Enter", XK_Return},       {"Tab", XK_Tab},
      {"Backspace", XK_BackSpace}, {"Delete", XK_Delete}, {"Insert", XK_Insert},     {"Home", XK_Home},
      {"End", XK_End},          {"PageUp", XK_Prior},    {"PageDown", XK_Next},      {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},   {"ArrowLeft", XK_Left},  {"ArrowRight", XK_Right}};
  if (auto it = named.find(key); it != named.end()) return it->second;
  // Gives NoSymbol for a name X does not know. The caller turns that into keycode 0.
  return XStringToKeysym(key.c_str());  // letters, digits, F1..F24
}

class GShortcuts : public GlobalShortcuts {
 public:
  explicit GShortcuts(GtkApp& app) : app_(app) {}

  // Runs on the main thread, where grabs_ and the X connection are used. Shortcuts are keyed by
  // their to_string text, so registering the same one twice fails. Alt maps to Mod1 and Super to
  // Mod4.
  vk::Result<void> register_shortcut(const Shortcut& s, ShortcutHandler handler) override {
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      const std::string text = s.to_string();
      if (grabs_.count(text)) return vk::error("shortcut " + text + " is already registered");
      Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
      const KeySym sym = keysym_for(s.key);
      const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
      if (code == 0) return vk::error("the key of shortcut " + text + " is not on this keyboard");
      unsigned mods = 0;
      if (s.modifiers & Shortcut::Shift) mods |= ShiftMask;
      if (s.modifiers & Shortcut::Control) mods |= ControlMask;
      if (s.modifiers & Shortcut::Alt) mods |= Mod1Mask;
      if (s.modifiers & Shortcut::Super) mods |= Mod4Mask;
      // The filter goes on before the first grab, so no grabbed key event arrives unseen.
      install_filter(dpy);
      GdkDisplay* gd = gdk_display_get_default();
      gdk_x11_display_error_trap_push(gd);
      for_each_lock_variant(mods, [&](unsigned m) { XGrabKey(dpy, code, m, root(dpy), False, GrabModeAsync, GrabModeAsync); });
      // XSync makes the X server report any grab error, for example a key already grabbed by
      // another client, before the trap is popped.
      XSync(dpy, False);
      if (gdk_x11_display_error_trap_pop(gd) != 0) {
        gdk_x11_display_error_trap_push(gd);
        // One refused variant undoes them all, with errors ignored, so a failed registration
        // leaves no partial grabs behind.
        for_each_lock_variant(mods, [&](unsigned m) { XUngrabKey(dpy, code, m, root(dpy)); });
        XSync(dpy, False);
        gdk_x11_display_error_trap_pop_ignored(gd);
        return vk::error("shortcut " + text + " is taken by another program");
      }
      // Starts with `down` false, so the first event that matches must be a press.
      grabs_[text] = Grab{s, code, mods, std::move(handler), false};
      return {};
    });
  }

  vk::Result<void> unregister(const Shortcut& s) override {
    // Ungrabs every lock variant that was grabbed, then forgets the shortcut. Errors from the X
    // server are ignored here.
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      const std::string text = s.to_string();
      auto it = grabs_.find(text);
      if (it == grabs_.end()) return vk::error("shortcut " + text + " is not registered");
      Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
      GdkDisplay* gd = gdk_display_get_default();
      gdk_x11_display_error_trap_push(gd);
      for_each_lock_variant(it->second.mods, [&](unsigned m) { XUngrabKey(dpy, it->second.code, m, root(dpy)); });
      XSync(dpy, False);
      gdk_x11_display_error_trap_pop_ignored(gd);
      grabs_.erase(it);
      return {};
    });
  }

 private:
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
    // Four grabs per shortcut. Control+Shift, for example, is grabbed as itself, with Lock, with
    // Mod2, and with both.
    for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) f(mods | extra);
  }

  void install_filter(Display* dpy) {
    if (filter_installed_) return;
    filter_installed_ = true;
    // Held keys then repeat as presses only, so a press is reported once.
    XkbSetDetectableAutoRepeat(dpy, True, nullptr);
    // A filter on the root window sees the grabbed keys' raw X events before GDK handles them.
    gdk_window_add_filter(gdk_get_default_root_window(), &GShortcuts::filter, this);
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<GShortcuts*>(data);
    auto* e = static_cast<XEvent*>(xevent);
    if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // Drops the lock bits and keeps only the four modifiers a grab can hold, so the state compares
    // to g.mods. For example, Control+Shift with Num Lock on is Control|Shift|Mod2, which becomes
    // Control|Shift.
    const unsigned state = e->xkey.state & ~(LockMask | Mod2Mask) & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    for (auto& [text, g] : self->grabs_) {
      if (g.code != e->xkey.keycode || g.mods != state) continue;
      const bool press = e->type == KeyPress;
      if (press == g.down) return GDK_FILTER_REMOVE;  // repeat
      g.down = press;
      // Copied first, because the handler may unregister this shortcut, erasing `g` from the map
      // while the handler runs.
      auto handler = g.handler;
      auto shortcut = g.shortcut;
      if (handler)
        guarded("shortcut handler", [&] { handler(shortcut, press ? ShortcutState::Pressed : ShortcutState::Released); });
      // The matched event is consumed and goes no further.
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  GtkApp& app_;
  std::map<std::string, Grab> grabs_;  // main thread only
  bool filter_installed_ = false;
};

// ---- native menus -------------------------------------------------------------------------------

class GMenuItem : public MenuItem {
 public:
  // Sinks the floating reference, so the item object stays valid for set_text and set_enabled even
  // if it is removed from its menu.
  GMenuItem(GtkApp& app, std::string id, GtkWidget* item) : app_(app), id_(std::move(id)), item_(item) {
    g_object_ref_sink(item_);
  }
  const std::string& id() const override { return id_; }
  // Runs on the main thread. `text` is captured by reference, which holds because call_main
  // returns the lambda's result.
  vk::Result<void> set_text(const std::string& text) override {
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      gtk_menu_item_set_label(GTK_MENU_ITEM(item_), text.c_str());
      return {};
    });
  }
  vk::Result<void> set_enabled(bool enabled) override {
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      gtk_widget_set_sensitive(item_, enabled);
      return {};
    });
  }

 private:
  GtkApp& app_;
  std::string id_;
  GtkWidget* item_;  // kept for the app's life, like the menu
};

class GMenu : public Menu {
 public:
  // Sinks the menu's floating reference, so the widget outlives any popup of it.
  GMenu(GtkWidget* menu, std::vector<std::shared_ptr<MenuItem>> items) : menu_(menu), items_(std::move(items)) {
    g_object_ref_sink(menu_);
  }
  std::vector<std::shared_ptr<MenuItem>> items() const override { return items_; }
  GtkWidget* widget() const { return menu_; }

 private:
  GtkWidget* menu_;
  std::vector<std::shared_ptr<MenuItem>> items_;
};

// ---- page-built menus ---------------------------------------------------------------------------

struct Chosen {
  // The node and callback for one page menu item, freed with the item's signal connection.
  std::shared_ptr<MenuNode> node;
  MenuChosen on_chosen;
};

// A predefined Separator becomes a separator. Every other node, predefined ones included, becomes
// a labelled item, checkable only for Check.
GtkWidget* node_widget(const std::shared_ptr<MenuNode>& n, const MenuChosen& on_chosen) {
  if (n->kind == MenuNode::Kind::Predefined && n->predefined == PredefinedItem::Separator)
    return gtk_separator_menu_item_new();
  GtkWidget* item = n->kind == MenuNode::Kind::Check ? gtk_check_menu_item_new_with_label(n->text.c_str())
                                                     : gtk_menu_item_new_with_label(n->text.c_str());
  // Before "activate" is connected: setting the state of a check item activates it.
  if (n->kind == MenuNode::Kind::Check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), n->checked);
  gtk_widget_set_sensitive(item, n->enabled);
  // The accelerator is only drawn beside the label. No key binding is installed here.
  if (n->accelerator) {
    GdkModifierType mods = GdkModifierType(0);
    const std::uint32_t m = n->accelerator->modifiers;
    if (m & Shortcut::Control) mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    if (m & Shortcut::Shift) mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    if (m & Shortcut::Alt) mods = GdkModifierType(mods | GDK_MOD1_MASK);
    if (m & Shortcut::Super) mods = GdkModifierType(mods | GDK_SUPER_MASK);
    // X key symbols are GDK key values.
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item)); label && GTK_IS_ACCEL_LABEL(label))
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), static_cast<guint>(keysym_for(n->accelerator->key)), mods);
  }
  // A submenu is built recursively and gets no "activate" handler of its own. Only its leaves
  // report choices.
  if (n->kind == MenuNode::Kind::Submenu) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu_widget(*n, on_chosen));
    return item;
  }
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* c = static_cast<Chosen*>(data);
        // Runs the page's callback inside `guarded`, so a throw in it does not leave the signal
        // handler.
        if (c->on_chosen) guarded("menu choice", [&] { c->on_chosen(c->node); });
      }),
      new Chosen{n, on_chosen}, [](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); }, GConnectFlags(0));
  return item;
}

// ---- tray ---------------------------------------------------------------------------------------
// Two ways onto the desktop: a StatusNotifierItem when a watcher runs on the session bus (most
// current panels), else GtkStatusIcon, which speaks the XEmbed tray protocol. The icon follows the
// watcher appearing and vanishing. GtkStatusIcon is deprecated in GTK 3 but is the one that reports
// clicks and positions on X11.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

class GTray : public TrayIcon {
 public:
  // Holds a copy of the config, which the setters keep current so that an icon made later starts
  // from the latest values.
  GTray(GtkApp& app, TrayConfig config) : app_(app), config_(std::move(config)) {}

  // Main thread (make_tray's deleter sees to it): the item's callbacks run there too.
  ~GTray() override {
    // The item goes first, so its callbacks, which capture `this`, stop before the rest of the
    // object is torn down.
    item_.reset();
    if (!icon_) return;
    // Disconnects the button handlers that carry `this` before the icon is hidden and released.
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
  }

  // The XEmbed icon is made only once no watcher takes the item: made at once, it would dock in an
  // XEmbed tray for a moment even where the item is shown.
  void build() {
    StatusNotifierConfig item;
    const std::string& app_id = app_.package_info().identifier;
    // Prefixed with the package identifier when there is one: for example, identifier "x" and id
    // "main" give "x-main".
    item.id = app_id.empty() ? config_.id : app_id + "-" + config_.id;
    item.title = config_.title.value_or(app_.package_info().name);
    item.tooltip = config_.tooltip.value_or("");
    item.icon = icon_image(config_.icon);
    item.on_click = [this](TrayIconEvent::Button button, PhysicalPoint at) { item_click(button, at); };
    // The first report of either kind settles `decided_`. apply_visible then makes, shows or hides
    // the XEmbed icon to match.
    item.on_use_changed = [this](bool) {
      decided_ = true;
      apply_visible();
    };
    item_ = std::make_unique<StatusNotifierItem>(std::move(item));
  }

  const std::string& id() const override { return config_.id; }
  vk::Result<void> set_icon(const std::optional<RgbaImage>& icon) override {
    // Updates the config, then whichever of the two icons exists.
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      config_.icon = icon;
      if (icon_) apply_icon(icon);
      if (item_) item_->set_icon(icon_image(icon));
      return {};
    });
  }
  vk::Result<void> set_tooltip(const std::optional<std::string>& tooltip) override {
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      config_.tooltip = tooltip;
      if (icon_) gtk_status_icon_set_tooltip_text(icon_, tooltip ? tooltip->c_str() : nullptr);
      if (item_) item_->set_tooltip(tooltip.value_or(""));
      return {};
    });
  }
  vk::Result<void> set_title(const std::optional<std::string>& title) override {
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      config_.title = title;
      if (icon_) gtk_status_icon_set_title(icon_, title ? title->c_str() : nullptr);
      if (item_) item_->set_title(title.value_or(app_.package_info().name));
      return {};
    });
  }
  vk::Result<void> set_visible(bool visible) override {
    // After retire() the call does nothing, so a retired tray never reappears.
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      if (retired_) return {};
      visible_ = visible;
      item_->set_visible(visible);  // retired_ returned above, so the item is there
      apply_visible();
      return {};
    });
  }
  vk::Result<void> set_menu(std::shared_ptr<MenuNode> menu, MenuChosen on_chosen) override {
    // Only stored here: the page's menu is built afresh from this tree each time it pops up.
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
  vk::Result<void> show_menu() override {
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      // No click to attach to and no position, so the menu opens at the pointer with a made-up
      // trigger event.
      popup_menu(nullptr, std::nullopt);
      return {};
    });
  }
  // Off the desktop for good: hidden, and the item leaves the bus.
  void retire() {
    // The flag is set before apply_visible, so the XEmbed icon, if it was made, is hidden and
    // stays hidden.
    retired_ = true;
    item_.reset();
    apply_visible();
  }
  vk::Result<bool> shown_by_host() override {
    return app_.call_main<vk::Result<bool>>([&]() -> vk::Result<bool> {
      // When the item's watcher uses it, the host's own report counts. Otherwise the answer is
      // whether the status icon is embedded in a tray.
      if (retired_) return false;
      if (item_->in_use()) return item_->shown_by_host();
      return icon_ && gtk_status_icon_is_embedded(icon_);
    });
  }

 private:
  void apply_visible() {
    // The XEmbed icon shows only once the item has reported and no watcher uses it. If a watcher
    // appears later, the icon is hidden but kept for reuse.
    const bool xembed = !retired_ && visible_ && decided_ && !(item_ && item_->in_use());
    if (xembed && !icon_) make_xembed_icon();
    if (icon_) gtk_status_icon_set_visible(icon_, xembed);
  }

  void make_xembed_icon() {
    // Starts from the config as it is now, so earlier set_icon, set_tooltip and set_title calls
    // carry over.
    icon_ = gtk_status_icon_new();
    apply_icon(config_.icon);
    if (config_.tooltip) gtk_status_icon_set_tooltip_text(icon_, config_.tooltip->c_str());
    if (config_.title) gtk_status_icon_set_title(icon_, config_.title->c_str());
    // Press and release share one handler, which tells them apart by event type.
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&GTray::on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&GTray::on_button), this);
  }

  // Pops the menu up: the page's, built afresh from its tree, else the native one; at `at` (physical
  // pixels) or the pointer. `trigger` is the click when there is one.
  void popup_menu(GdkEvent* trigger, std::optional<PhysicalPoint> at) {
    GtkMenu* menu = nullptr;
    if (page_menu_) {
      // The page's menu wins over the config's native menu. A native menu counts only when it is a
      // GMenu.
      menu = GTK_MENU(shown_menu_widget(*page_menu_, page_chosen_));
    } else if (auto* m = dynamic_cast<GMenu*>(config_.menu.get())) {
      menu = GTK_MENU(m->widget());
    }
    if (!menu) return;
    GdkWindow* root = gdk_get_default_root_window();
    // The popup calls are given an event even without a click, so one is made here and freed after
    // use.
    GdkEvent* own = trigger ? nullptr : menu_trigger(root);
    if (at) {
      const double s = app_.primary_scale();
      // Physical pixels are divided by the primary scale to get logical ones: (300, 150) at scale
      // 2 gives a 1x1 rectangle at (150, 75).
      const GdkRectangle rect{static_cast<int>(at->x / s), static_cast<int>(at->y / s), 1, 1};
      gtk_menu_popup_at_rect(menu, root, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger ? trigger : own);
    } else {
      gtk_menu_popup_at_pointer(menu, trigger ? trigger : own);
    }
    if (own) gdk_event_free(own);
  }
  bool menu_on(TrayIconEvent::Button button) const {
    // The middle button never opens the menu.
    return button == TrayIconEvent::Button::Left ? config_.menu_on_left_click
           : button == TrayIconEvent::Button::Right ? config_.menu_on_right_click
                                                    : false;
  }

  // The icon given, else the app's default window icon; none when neither is a whole image.
  std::optional<RgbaImage> icon_image(const std::optional<RgbaImage>& icon) const {
    // A missing icon falls back to the app's default window icon. Either one is used only if it is
    // whole.
    const std::optional<RgbaImage>& img = icon ? icon : app_.context().default_window_icon;
    if (img && img->whole()) return img;
    return std::nullopt;
  }

  void apply_icon(const std::optional<RgbaImage>& icon) {
    if (auto img = icon_image(icon)) {
      GdkPixbuf* pb = pixbuf_from_rgba(*img);
      gtk_status_icon_set_from_pixbuf(icon_, pb);
      g_object_unref(pb);
    } else {
      // Without a usable image, the status icon shows a themed icon name.
      gtk_status_icon_set_from_icon_name(icon_, "application-x-executable");
    }
  }

  void dispatch(const TrayIconEvent& ev) {
    // The app's handler runs inside `guarded`, so a throw is contained before it reaches the GTK
    // or bus callback.
    if (config_.on_icon_event) guarded("tray handler", [&] { config_.on_icon_event(app_.handle(), ev); });
  }

  // A host's activation is a whole click: press and release at the host's position.
  void item_click(TrayIconEvent::Button button, PhysicalPoint at) {
    // Events go out as Down then Up at the same position, and the menu opens only after both, at
    // the host's position.
    TrayIconEvent ev;
    ev.id = config_.id;
    ev.kind = TrayIconEvent::Kind::Click;
    ev.button = button;
    ev.position = at;
    ev.state = TrayIconEvent::ButtonState::Down;
    dispatch(ev);
    ev.state = TrayIconEvent::ButtonState::Up;
    dispatch(ev);
    if (menu_on(button)) popup_menu(nullptr, at);
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<GTray*>(data);
    TrayIconEvent ev;
    ev.id = self->config_.id;
    // X button 3 is Right and 2 is Middle. Every other button counts as Left.
    ev.button = e->button == 3 ? TrayIconEvent::Button::Right
                : e->button == 2 ? TrayIconEvent::Button::Middle
                                 : TrayIconEvent::Button::Left;
    if (e->type == GDK_2BUTTON_PRESS) {
      // A double click carries no button state. GTK also delivers its two presses, each reported
      // as a click.
      ev.kind = TrayIconEvent::Kind::DoubleClick;
    } else if (e->type == GDK_BUTTON_PRESS || e->type == GDK_BUTTON_RELEASE) {
      ev.kind = TrayIconEvent::Kind::Click;
      ev.state = e->type == GDK_BUTTON_PRESS ? TrayIconEvent::ButtonState::Down : TrayIconEvent::ButtonState::Up;
    } else {
      return FALSE;
    }
    const double s = self->app_.primary_scale();
    // GTK gives logical root coordinates. Multiplying by the primary scale gives physical pixels,
    // the inverse of popup_menu.
    ev.position = {e->x_root * s, e->y_root * s};
    self->dispatch(ev);
    // The menu opens on the release, using that click as the popup's trigger event.
    if (e->type == GDK_BUTTON_RELEASE && ev.kind == TrayIconEvent::Kind::Click && self->menu_on(ev.button))
      self->popup_menu(reinterpret_cast<GdkEvent*>(e), std::nullopt);
    // TRUE marks the click as handled, so GTK does nothing more with it.
    return TRUE;
  }

  GtkApp& app_;
  TrayConfig config_;
  GtkStatusIcon* icon_ = nullptr;
  std::unique_ptr<StatusNotifierItem> item_;
  bool visible_ = true;
  bool decided_ = false;  // the item has said whether a watcher takes it
  bool retired_ = false;  // removed from the app: shows nothing any more
  std::shared_ptr<MenuNode> page_menu_;
  MenuChosen page_chosen_;
};

#pragma GCC diagnostic pop

}  // namespace

std::unique_ptr<Dialogs> make_dialogs(GtkApp& app) { return std::make_unique<GDialogs>(app); }
std::unique_ptr<Opener> make_opener(GtkApp&) { return std::make_unique<GOpener>(); }
std::unique_ptr<GlobalShortcuts> make_global_shortcuts(GtkApp& app) { return std::make_unique<GShortcuts>(app); }

// Each item is shown as it is appended. The menu itself is returned unshown and still floating,
// for a popup or a parent item to take.
GtkWidget* build_menu_widget(const MenuNode& menu, const MenuChosen& on_chosen) {
  GtkWidget* widget = gtk_menu_new();
  for (const auto& n : menu.items) {
    GtkWidget* item = node_widget(n, on_chosen);
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
    gtk_widget_show(item);
  }
  return widget;
}

GtkWidget* shown_menu_widget(const MenuNode& menu, const MenuChosen& on_chosen) {
  GtkWidget* popup = build_menu_widget(menu, on_chosen);
  // Sinking gives this code the one reference, which the idle callback below drops.
  g_object_ref_sink(popup);
  // Dropped once closed; an item's "activate" follows "deactivate", so not before the loop is idle.
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     // Destroys the menu, then drops the reference sunk above, once the loop is
                     // idle.
                     g_idle_add(+[](gpointer w) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(w));
                       g_object_unref(w);
                       return G_SOURCE_REMOVE;
                     }, shell);
                   }),
                   nullptr);
  return popup;
}

GdkEvent* menu_trigger(GdkWindow* window) {
  // A made-up right-button press on `window`, at the current event time and on the seat's pointer.
  // The caller frees it with gdk_event_free.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  trigger->button.window = GDK_WINDOW(g_object_ref(window));
  trigger->button.time = gtk_get_current_event_time();
  trigger->button.button = 3;
  gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window))));
  return trigger;
}

using MenuTarget = std::pair<GtkApp*, std::string>;

// Built on the main thread. Separators get no MenuItem handle, so `items` holds only labelled
// entries, in order. Each item's "activate" dispatches its id through the app, and the id's copy
// is freed with the connection.
vk::Result<std::shared_ptr<Menu>> make_menu(GtkApp& app, const std::vector<MenuEntry>& entries) {
  return app.call_main<vk::Result<std::shared_ptr<Menu>>>([&]() -> vk::Result<std::shared_ptr<Menu>> {
    GtkWidget* menu = gtk_menu_new();
    std::vector<std::shared_ptr<MenuItem>> items;
    for (const auto& e : entries) {
      if (e.kind == MenuEntry::Kind::Separator) {
        GtkWidget* sep = gtk_separator_menu_item_new();
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), sep);
        gtk_widget_show(sep);
        continue;
      }
      GtkWidget* item = gtk_menu_item_new_with_label(e.text.c_str());
      gtk_widget_set_sensitive(item, e.enabled);
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* p = static_cast<MenuTarget*>(data);
            p->first->dispatch_menu_event(p->second);
          }),
          new MenuTarget(&app, e.id),
          [](gpointer data, GClosure*) { delete static_cast<MenuTarget*>(data); },
          GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      gtk_widget_show(item);
      items.push_back(std::make_shared<GMenuItem>(app, e.id, item));
    }
    return std::shared_ptr<Menu>(std::make_shared<GMenu>(menu, std::move(items)));
  });
}

vk::Result<std::shared_ptr<TrayIcon>> make_tray(GtkApp& app, TrayConfig config) {
  return app.call_main<vk::Result<std::shared_ptr<TrayIcon>>>([&]() -> vk::Result<std::shared_ptr<TrayIcon>> {
    // An id is required, because it names the tray in events and in the retirer table.
    if (config.id.empty()) return vk::error("a tray icon needs an id");
    // Dropped on the main thread, where its bus and click callbacks run; at once once the loop is over.
    std::shared_ptr<GTray> tray(new GTray(app, std::move(config)), [&app](GTray* t) {
      // Deleted inline on the main thread, or when posting fails once the loop is over. Otherwise
      // the deletion is posted to the main thread.
      if (app.on_main_thread() || !app.post([t] { delete t; })) delete t;
    });
    // Built here, on the main thread, where the item's callbacks that capture `this` will run.
    tray->build();
    // The retirer holds only a weak pointer, so the table does not keep the tray alive. A later
    // tray with the same id replaces the entry.
    app.tray_retirers()[tray->id()] = [weak = std::weak_ptr<GTray>(tray)] {
      if (auto t = weak.lock()) t->retire();
    };
    return std::shared_ptr<TrayIcon>(tray);
  });
}

}  // namespace webshell::gtk
