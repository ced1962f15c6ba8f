// A small XEmbed system tray for the tray's end-to-end tests: it owns the tray selection of screen 0,
// embeds each icon that asks to dock in a window of its own ("XEmbed Tray") and reports JSON lines on
// stdout: {"op":"ready"}, {"op":"docked","window":ID} with the icon's X window, {"op":"undocked"}.
#include <vk/testing/host.hpp>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

namespace {

using vk::testing::say;

constexpr long kRequestDock = 0;

GtkWidget* box = nullptr;
Atom opcode = None;

gboolean on_plug_removed(GtkSocket*, gpointer) {
  say({{"op", "undocked"}});
  return FALSE;  // the socket goes with its icon
}

GdkFilterReturn on_event(GdkXEvent* raw, GdkEvent*, gpointer) {
  auto* ev = static_cast<XEvent*>(raw);
  if (ev->type != ClientMessage || ev->xclient.message_type != opcode || ev->xclient.data.l[1] != kRequestDock)
    return GDK_FILTER_CONTINUE;
  const auto icon = static_cast<Window>(ev->xclient.data.l[2]);
  GtkWidget* socket = gtk_socket_new();
  gtk_widget_set_size_request(socket, 24, 24);
  g_signal_connect(socket, "plug-removed", G_CALLBACK(on_plug_removed), nullptr);
  gtk_box_pack_start(GTK_BOX(box), socket, FALSE, FALSE, 0);
  gtk_widget_show(socket);
  gtk_socket_add_id(GTK_SOCKET(socket), icon);
  say({{"op", "docked"}, {"window", icon}});
  return GDK_FILTER_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "XEmbed Tray");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 40);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  // A panel, as desktops have them: clicking an icon leaves the focus where it was.
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DOCK);
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);

  GdkWindow* gdk_window = gtk_widget_get_window(window);
  Display* dpy = GDK_WINDOW_XDISPLAY(gdk_window);
  const Window owner = GDK_WINDOW_XID(gdk_window);
  const Atom selection = XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False);
  opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
  gdk_window_add_filter(gdk_window, on_event, nullptr);

  XSetSelectionOwner(dpy, selection, owner, CurrentTime);
  if (XGetSelectionOwner(dpy, selection) != owner) {
    say({{"op", "error"}, {"what", "another tray owns the selection"}});
    return 1;
  }
  // Icons that started before the tray dock when they hear of the new manager.
  XClientMessageEvent manager{};
  manager.type = ClientMessage;
  manager.window = DefaultRootWindow(dpy);
  manager.message_type = XInternAtom(dpy, "MANAGER", False);
  manager.format = 32;
  manager.data.l[0] = CurrentTime;
  manager.data.l[1] = static_cast<long>(selection);
  manager.data.l[2] = static_cast<long>(owner);
  XSendEvent(dpy, DefaultRootWindow(dpy), False, StructureNotifyMask, reinterpret_cast<XEvent*>(&manager));
  XFlush(dpy);
  say({{"op", "ready"}});
  gtk_main();
  return 0;
}
