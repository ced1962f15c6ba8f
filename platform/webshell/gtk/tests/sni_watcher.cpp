// A small StatusNotifierWatcher and host for the tray's end-to-end tests, on the session bus of the
// test (a private one under dbus-run-session). It takes item registrations, reads each item's
// properties as a panel would and reports them as JSON lines on stdout; JSON lines on stdin make it
// click an item, drop or add its host, or leave the bus.
//
//   {"op":"activate"|"context_menu"|"secondary_activate","x":X,"y":Y}  call the last item
//   {"op":"host","registered":B}   IsStatusNotifierHostRegistered and its signals; each read of it
//                                  is reported as {"op":"host-read","registered":B}
//   {"op":"quit"}                   end, so the watcher vanishes
//
// Options: --no-host starts without a host.
#include <vk/testing/host.hpp>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using vk::testing::say;

constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

struct Watcher {
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  bool host = true;
  std::vector<std::string> items;  // bus names, in the order registered
};
Watcher w;

void emit(const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(w.bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", signal,
                                args, nullptr);
}

json value_json(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return g_variant_get_string(v, nullptr);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return bool(g_variant_get_boolean(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("a(iiay)"))) {
    // Each pixmap as "WxH" plus its first pixel (ARGB), enough to see the byte order.
    json list = json::array();
    GVariantIter it;
    g_variant_iter_init(&it, v);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    while (g_variant_iter_next(&it, "(ii@ay)", &width, &height, &bytes)) {
      gsize n = 0;
      const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
      json px = json::array();
      for (gsize i = 0; i < 4 && i < n; ++i) px.push_back(p[i]);
      list.push_back({{"size", std::to_string(width) + "x" + std::to_string(height)},
                      {"bytes", n},
                      {"firstPixel", px}});
      g_variant_unref(bytes);
    }
    return list;
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const gchar* title = nullptr;
    g_variant_get_child(v, 2, "&s", &title);
    return title;
  }
  gchar* text = g_variant_print(v, FALSE);
  json out = text;
  g_free(text);
  return out;
}

// Reads every property of the item, as a panel does when an item registers or changes.
void read_item(const std::string& name, const char* why) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(w.bus, name.c_str(), "/StatusNotifierItem",
                                                "org.freedesktop.DBus.Properties", "GetAll",
                                                g_variant_new("(s)", "org.kde.StatusNotifierItem"),
                                                G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!reply) {
    say({{"op", "error"}, {"what", std::string("GetAll: ") + err->message}});
    g_error_free(err);
    return;
  }
  json item = {{"op", "item"}, {"why", why}, {"service", name}};
  GVariantIter* it = nullptr;
  g_variant_get(reply, "(a{sv})", &it);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(it, "{&sv}", &key, &value)) {
    item[key] = value_json(value);
    g_variant_unref(value);
  }
  g_variant_iter_free(it);
  g_variant_unref(reply);
  say(item);
}

void on_item_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal, GVariant*,
                    gpointer) {
  say({{"op", "signal"}, {"name", signal}});
  // Signals come from the item's unique name; its registered name is the one to read.
  (void)sender;
  if (!w.items.empty()) read_item(w.items.back(), signal);
}

void on_item_vanished(GDBusConnection*, const gchar* name, gpointer) {
  std::erase(w.items, std::string(name));
  say({{"op", "unregistered"}, {"service", name}});
  emit("StatusNotifierItemUnregistered", g_variant_new("(s)", name));
}

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* inv, gpointer) {
  const gchar* service = nullptr;
  g_variant_get(params, "(&s)", &service);
  if (std::strcmp(method, "RegisterStatusNotifierHost") == 0) {
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  // A path names an object of the sender; anything else is the item's bus name.
  const std::string name = service[0] == '/' ? std::string(sender) : std::string(service);
  g_dbus_method_invocation_return_value(inv, nullptr);
  w.items.push_back(name);
  say({{"op", "registered"}, {"service", name}, {"sender", sender}});
  g_bus_watch_name_on_connection(w.bus, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, &on_item_vanished,
                                 nullptr, nullptr);
  g_dbus_connection_signal_subscribe(w.bus, sender, "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem",
                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_item_signal, nullptr, nullptr);
  emit("StatusNotifierItemRegistered", g_variant_new("(s)", name.c_str()));
  read_item(name, "registered");
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) {
    // Tells the test that an item has asked, so that it waits for that instead of for time.
    say({{"op", "host-read"}, {"registered", w.host}});
    return g_variant_new_boolean(w.host);
  }
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : w.items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

void act(const json& req) {
  const std::string op = req.value("op", "");
  if (op == "quit") {
    g_main_loop_quit(w.loop);
    return;
  }
  if (op == "host") {
    w.host = req.value("registered", true);
    emit(w.host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr);
    say({{"op", "host"}, {"registered", w.host}});
    return;
  }
  const char* method = op == "activate"             ? "Activate"
                       : op == "context_menu"       ? "ContextMenu"
                       : op == "secondary_activate" ? "SecondaryActivate"
                                                    : nullptr;
  if (!method || w.items.empty()) {
    say({{"op", "error"}, {"request", req}});
    return;
  }
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      w.bus, w.items.back().c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
      g_variant_new("(ii)", req.value("x", 0), req.value("y", 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  say({{"op", "called"}, {"method", method}, {"ok", reply != nullptr}, {"error", err ? err->message : ""}});
  if (reply) g_variant_unref(reply);
  if (err) g_error_free(err);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--no-host") == 0) w.host = false;
  GError* err = nullptr;
  w.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!w.bus) {
    say({{"op", "error"}, {"what", err->message}});
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&on_method, &on_property, nullptr, {}};
  g_dbus_connection_register_object(w.bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  w.loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      w.bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) { say({{"op", "ready"}, {"host", w.host}}); },
      [](GDBusConnection*, const gchar*, gpointer) {
        say({{"op", "error"}, {"what", "watcher name taken"}});
        g_main_loop_quit(w.loop);
      },
      nullptr, nullptr);
  // Requests are read on a thread of their own and carried out in the bus's loop.
  vk::testing::serve_stdin([](const json& req) {
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* r = static_cast<json*>(data);
          act(*r);
          delete r;
          return G_SOURCE_REMOVE;
        },
        new json(req));
  });
  g_main_loop_run(w.loop);
  g_dbus_connection_flush_sync(w.bus, nullptr, nullptr);
  return 0;
}
