/*
 * Publishes a tray icon on the session D-Bus as a StatusNotifierItem and tells the program whether
 * a watcher is taking it. The constructor opens a separate connection asynchronously. Once it is
 * up, connected exports the item object, subscribes to the watcher's host signals, owns a per-item
 * bus name while visible and watches the watcher's name. Owning the name and seeing the watcher
 * each lead to a RegisterStatusNotifierItem call; its answer sets registered or refused and starts
 * a host query. Callbacks hold a heap weak_ptr to the shared Impl, so work arriving after the item
 * is gone does nothing. Changes in use reach on_use_changed only through report.
 */
#include "status_notifier.hpp"

#include <webshell/guarded.hpp>

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace webshell::gtk {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// Introspection data for the exported object; item_interface parses it and uses its first
// interface.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface() {
  // Parsed on first use and kept for the life of the process.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node->interfaces[0];
}

// Per process, so two items (and two programs) never ask for the same name.
std::string next_item_name() {
  static std::atomic<unsigned> counter{0};
  // For pid 4242, the first item gets "org.kde.StatusNotifierItem-4242-1" and the second ends in
  // -2; the atomic counter keeps concurrent calls distinct.
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// a(iiay): one pixmap, ARGB32 in network byte order, as the protocol asks.
GVariant* pixmaps(const std::optional<RgbaImage>& icon) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // Without an icon, or when whole() is false, the array stays empty.
  if (icon && icon->whole()) {
    std::vector<std::uint8_t> argb(icon->rgba.size());
    // Moves alpha from the last byte to the first in each 4-byte pixel: R,G,B,A = 10,20,30,255
    // becomes 255,10,20,30.
    for (std::size_t i = 0; i < argb.size(); i += 4) {
      argb[i] = icon->rgba[i + 3];
      argb[i + 1] = icon->rgba[i];
      argb[i + 2] = icon->rgba[i + 1];
      argb[i + 3] = icon->rgba[i + 2];
    }
    g_variant_builder_add(&list, "(ii@ay)", gint32(icon->width), gint32(icon->height),
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  return g_variant_builder_end(&list);
}

}  // namespace

// With no DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR=/run/user/1000, a socket at
// /run/user/1000/bus yields "unix:path=/run/user/1000/bus"; nullopt means the item uses no bus at
// all.
std::optional<std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  // The per-user bus of systemd-style sessions; never GIO's fallback, which would start a bus.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    const std::string socket = std::string(run) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

struct StatusNotifierItem::Impl {
  StatusNotifierConfig config;
  std::string bus_name = next_item_name();
  bool visible = true;

  GCancellable* cancel = g_cancellable_new();
  GDBusConnection* conn = nullptr;
  guint object_id = 0;
  guint owner_id = 0;
  guint watch_id = 0;
  // Subscriptions for StatusNotifierHostRegistered at 0 and StatusNotifierHostUnregistered at 1.
  guint host_signals[2] = {0, 0};
  bool name_owned = false;
  bool watcher_present = false;
  bool refused = false;     // the watcher answered our registration with an error
  bool registered = false;
  bool host = false;
  // Starts empty, so the first report always calls on_use_changed, even with false.
  std::optional<bool> reported;  // what on_use_changed last said

  ~Impl() {
    // Cancelling first makes pending connect, register and host calls finish; their weak_ptr no
    // longer locks, so they only free their data.
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
    if (!conn) return;
    for (guint id : host_signals)
      if (id) g_dbus_connection_signal_unsubscribe(conn, id);
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (owner_id) g_bus_unown_name(owner_id);
    if (object_id) g_dbus_connection_unregister_object(conn, object_id);
    // Closing drops the name at once: the watcher forgets the item.
    g_dbus_connection_close(conn, nullptr, nullptr, nullptr);
    g_object_unref(conn);
  }

  // Counts only a present watcher that has not refused; visibility, name ownership and host state
  // play no part.
  bool in_use() const { return watcher_present && !refused; }

  void report() {
    const bool now = in_use();
    if (reported == now) return;
    reported = now;
    if (config.on_use_changed) guarded("tray item", [&] { config.on_use_changed(now); });
  }

  void emit(const char* signal) {
    // Before the name is owned, changes are only stored in config; hosts read them when they next
    // fetch the properties. A null destination broadcasts the signal.
    if (!conn || !name_owned) return;
    g_dbus_connection_emit_signal(conn, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
  }

  GVariant* property(const std::string& name) const {
    using Read = GVariant* (*)(const Impl&);
    // Each entry builds a fresh floating GVariant from the current config, so the setters only
    // need to update config. An unknown name yields nullptr, which the property getter turns into
    // UnknownProperty.
    static constexpr std::pair<std::string_view, Read> kProperties[] = {
        {"Category", [](const Impl&) { return g_variant_new_string("ApplicationStatus"); }},
        {"Id", [](const Impl& i) { return g_variant_new_string(i.config.id.c_str()); }},
        {"Title", [](const Impl& i) { return g_variant_new_string(i.config.title.c_str()); }},
        {"Status", [](const Impl&) { return g_variant_new_string("Active"); }},
        {"WindowId", [](const Impl&) { return g_variant_new_int32(0); }},
        {"IconName", [](const Impl&) { return g_variant_new_string(""); }},
        {"IconPixmap", [](const Impl& i) { return pixmaps(i.config.icon); }},
        {"ToolTip",
         [](const Impl& i) {
           // The tooltip has an empty icon name, no pixmaps, the tooltip text as its title and an
           // empty body.
           return g_variant_new("(s@a(iiay)ss)", "", pixmaps(std::nullopt), i.config.tooltip.c_str(), "");
         }},
        {"ItemIsMenu", [](const Impl&) { return g_variant_new_boolean(FALSE); }},
    };
    for (const auto& [key, read] : kProperties) {
      if (key == name) return read(*this);
    }
    return nullptr;
  }

  void method(const std::string& name, GVariant* params, GDBusMethodInvocation* inv) {
    // The clicks a host reports; nullopt: none (a scroll).
    static constexpr std::pair<std::string_view, std::optional<TrayIconEvent::Button>> kMethods[] = {
        {"Activate", TrayIconEvent::Button::Left},
        {"ContextMenu", TrayIconEvent::Button::Right},
        {"SecondaryActivate", TrayIconEvent::Button::Right},
        {"Scroll", std::nullopt},
    };
    const auto* m =
        std::find_if(std::begin(kMethods), std::end(kMethods), [&](const auto& e) { return e.first == name; });
    // Unknown names and Scroll get an empty reply and produce no click.
    if (m == std::end(kMethods) || !m->second) {
      g_dbus_method_invocation_return_value(inv, nullptr);  // nothing on a scroll
      return;
    }
    gint32 x = 0;
    gint32 y = 0;
    // Every listed click method has the (ii) signature, the position the host reports.
    g_variant_get(params, "(ii)", &x, &y);
    // Answered before the program acts, so a host never waits on the program's handler.
    g_dbus_method_invocation_return_value(inv, nullptr);
    // ContextMenu and SecondaryActivate both arrive as a right click.
    if (config.on_click) {
      guarded("tray item", [&] { config.on_click(*m->second, PhysicalPoint{double(x), double(y)}); });
    }
  }

  // ---- the watcher ----

  void register_with_watcher(const std::shared_ptr<Impl>& self) {
    // Called from both on_name_acquired and on_watcher_appeared, so whichever of the two events
    // comes second sends the registration.
    if (!conn || !name_owned || !watcher_present) return;
    g_dbus_connection_call(conn, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel,
                           &Impl::on_registered, new std::weak_ptr<Impl>(self));
  }

  void query_host(const std::shared_ptr<Impl>& self) {
    // Reads the watcher's IsStatusNotifierHostRegistered property, only after a successful
    // registration.
    if (!conn || !registered) return;
    g_dbus_connection_call(conn, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel, &Impl::on_host_answer,
                           new std::weak_ptr<Impl>(self));
  }

  // Async completions hold a weak reference: an item dropped meanwhile is not touched.
  static std::shared_ptr<Impl> take(gpointer data) {
    // take serves one-shot async calls and deletes the heap weak_ptr. peek leaves it in place for
    // repeated callbacks, whose data GLib frees through drop.
    auto* weak = static_cast<std::weak_ptr<Impl>*>(data);
    auto self = weak->lock();
    delete weak;
    return self;
  }
  static std::shared_ptr<Impl> peek(gpointer data) { return static_cast<std::weak_ptr<Impl>*>(data)->lock(); }
  static void drop(gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); }

  static void on_registered(GObject* source, GAsyncResult* res, gpointer data) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    // take runs before any early return, so the weak_ptr is freed even when the item is gone.
    auto self = take(data);
    if (reply) g_variant_unref(reply);
    if (!self) {
      if (err) g_error_free(err);
      return;
    }
    if (err) {
      // A cancelled call changes nothing.
      const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_error_free(err);
      if (cancelled) return;
      // A watcher that refuses the item: XEmbed shows the icon instead.
      self->refused = true;
      self->registered = false;
      self->report();
      return;
    }
    // Success counts the item as accepted and asks whether a host is behind the watcher.
    self->registered = true;
    self->report();
    self->query_host(self);
  }

  static void on_host_answer(GObject* source, GAsyncResult* res, gpointer data) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
    auto self = take(data);
    // A failed query leaves host as it was.
    if (!reply) return;
    if (self) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      // Anything but a boolean true counts as no host.
      self->host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
    }
    g_variant_unref(reply);
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto self = peek(data);
    if (!self) return;
    self->watcher_present = true;
    // A new watcher gets a fresh chance even if the previous one refused.
    self->refused = false;
    self->report();
    self->register_with_watcher(self);
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto self = peek(data);
    if (!self) return;
    self->watcher_present = false;
    // Losing the watcher clears registration and host; a returning watcher triggers a new
    // registration through on_watcher_appeared.
    self->registered = false;
    self->host = false;
    self->report();
  }

  static void on_host_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                              gpointer data) {
    // Both host signals only re-read the property instead of trusting which one arrived.
    if (auto self = peek(data)) self->query_host(self);
  }

  // ---- our name ----

  void own(const std::shared_ptr<Impl>& self) {
    // owner_id prevents owning twice. Without a connection this does nothing, and connected owns
    // the name later if the item is still visible.
    if (!conn || owner_id) return;
    // DO_NOT_QUEUE: if the name is taken, the request fails at once and on_name_lost runs.
    owner_id = g_bus_own_name_on_connection(conn, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                            &Impl::on_name_acquired, &Impl::on_name_lost,
                                            new std::weak_ptr<Impl>(self), &Impl::drop);
  }

  // watcher_present and refused stay as they are, so in_use does not change when the item is
  // hidden.
  void disown() {
    if (owner_id) g_bus_unown_name(owner_id);
    owner_id = 0;
    name_owned = false;
    registered = false;
    host = false;
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto self = peek(data);
    if (!self) return;
    self->name_owned = true;
    self->register_with_watcher(self);
  }

  static void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
    auto self = peek(data);
    if (!self) return;
    self->name_owned = false;
    self->registered = false;
    self->host = false;
  }

  // ---- the connection ----

  static void on_connected(GObject*, GAsyncResult* res, gpointer data) {
    GError* err = nullptr;
    // The connection and error are read before take, so both are released or kept whether or not
    // the item still exists.
    GDBusConnection* conn = g_dbus_connection_new_for_address_finish(res, &err);
    auto self = take(data);
    if (err) g_error_free(err);
    if (!self) {
      // An item dropped during the connect must not leave the fresh connection open.
      if (conn) {
        g_dbus_connection_close(conn, nullptr, nullptr, nullptr);
        g_object_unref(conn);
      }
      return;
    }
    if (!conn) {
      self->report();  // no bus: no watcher
      return;
    }
    self->conn = conn;
    self->connected(self);
  }

  void connected(const std::shared_ptr<Impl>& self) {
    // Shared by every item: the Impl comes from the weak_ptr passed as user data, and a method
    // call reaching a dropped item is answered with UnknownObject.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer data) {
          if (auto s = peek(data)) {
            s->method(method, params, inv);
          } else {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownObject", "gone");
          }
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
           gpointer data) -> GVariant* {
          auto s = peek(data);
          GVariant* v = s ? s->property(name) : nullptr;
          if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
          return v;
        },
        nullptr,
        {}};
    // GLib frees this weak_ptr through drop when the object is unregistered.
    object_id = g_dbus_connection_register_object(conn, kItemPath, item_interface(), &vtable,
                                                  new std::weak_ptr<Impl>(self), &Impl::drop, nullptr);
    for (int i = 0; i < 2; ++i) {
      host_signals[i] = g_dbus_connection_signal_subscribe(
          conn, kWatcherName, kWatcherInterface,
          i == 0 ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", kWatcherPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_host_changed, new std::weak_ptr<Impl>(self), &Impl::drop);
    }
    // Owning only while visible keeps an item hidden before the connection off the bus.
    if (visible) own(self);
    // If the watcher already exists, on_watcher_appeared follows, which sends the registration
    // once the name is owned.
    watch_id = g_bus_watch_name_on_connection(conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              &Impl::on_watcher_appeared, &Impl::on_watcher_vanished,
                                              new std::weak_ptr<Impl>(self), &Impl::drop);
  }
};

StatusNotifierItem::StatusNotifierItem(StatusNotifierConfig config) : impl_(std::make_shared<Impl>()) {
  impl_->config = std::move(config);
  const auto address = session_bus_address();
  if (!address) {
    // Reported from the loop, like every later change, never from inside the constructor.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          // Reports in_use as false, since watcher_present cannot become true without a bus.
          if (auto self = Impl::peek(data)) self->report();
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Impl>(impl_), &Impl::drop);
    return;
  }
  // A separate connection for this item, authenticated as a client of a message bus; its
  // completion goes to on_connected.
  g_dbus_connection_new_for_address(
      address->c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, impl_->cancel, &Impl::on_connected, new std::weak_ptr<Impl>(impl_));
}

StatusNotifierItem::~StatusNotifierItem() = default;

void StatusNotifierItem::set_icon(const std::optional<RgbaImage>& icon) {
  // Stored and announced only; hosts fetch IconPixmap again through the property getter.
  impl_->config.icon = icon;
  impl_->emit("NewIcon");
}

void StatusNotifierItem::set_title(const std::string& title) {
  impl_->config.title = title;
  impl_->emit("NewTitle");
}

void StatusNotifierItem::set_tooltip(const std::string& tooltip) {
  impl_->config.tooltip = tooltip;
  impl_->emit("NewToolTip");
}

void StatusNotifierItem::set_visible(bool visible) {
  // Toggling visibility owns or drops the bus name; registration then follows from
  // on_name_acquired.
  if (impl_->visible == visible) return;
  impl_->visible = visible;
  if (visible) {
    impl_->own(impl_);
  } else {
    impl_->disown();
  }
}

bool StatusNotifierItem::in_use() const { return impl_->in_use(); }

// Stricter than in_use: the watcher also accepted the registration and reports a registered host.
bool StatusNotifierItem::shown_by_host() const { return impl_->in_use() && impl_->registered && impl_->host; }

}  // namespace webshell::gtk
