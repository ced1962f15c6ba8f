// The program's start-up on the GTK backend, reduced to what the end-to-end tests of the shell
// commands and the file bridge need, plus two test windows of its own: a drag source offering a file,
// and a drop target reporting what it gets. The tests drive it with JSON lines on stdin and read JSON
// lines on stdout.
#include "e2e_host_main.hpp"

#include <sidecar/state.hpp>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>

namespace {

using nlohmann::json;

using vk::testing::say;

GtkWidget* test_window(const std::string& title, int x, int y) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w), 300, 300);
  gtk_window_move(GTK_WINDOW(w), x, y);
  return w;
}

// Says when a drag begins in this process and when the window under a drag would take it, so that a
// test moves on and lets go once the drag is there, not after a guessed time.
void report_drags() {
  static bool hooked = false;
  if (hooked) return;
  hooked = true;
  g_signal_add_emission_hook(
      g_signal_lookup("drag-begin", GTK_TYPE_WIDGET), 0,
      +[](GSignalInvocationHint*, guint, const GValue*, gpointer) -> gboolean {
        say({{"op", "drag_begin"}});
        return TRUE;
      },
      nullptr, nullptr);
  g_type_class_unref(g_type_class_ref(GDK_TYPE_DRAG_CONTEXT));
  g_signal_add_emission_hook(
      g_signal_lookup("action-changed", GDK_TYPE_DRAG_CONTEXT), 0,
      +[](GSignalInvocationHint*, guint n, const GValue* values, gpointer) -> gboolean {
        auto* ctx = GDK_DRAG_CONTEXT(g_value_get_object(&values[0]));
        GdkWindow* dest = gdk_drag_context_get_dest_window(ctx);
        say({{"op", "drag_action"}, {"action", n > 1 ? g_value_get_flags(&values[1]) : 0},
             {"dest", dest ? gdk_x11_window_get_xid(dest) : 0}});
        return TRUE;
      },
      nullptr, nullptr);
}

// A window that reports the URIs dropped on it.
void open_drop_target(int x, int y) {
  report_drags();
  GtkWidget* w = test_window("vk-drop-target", x, y);
  gtk_drag_dest_set(w, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_add_uri_targets(w);
  g_signal_connect(w, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                                  gpointer) {
                     json uris = json::array();
                     if (gchar** list = gtk_selection_data_get_uris(data)) {
                       for (gchar** u = list; *u; ++u) uris.push_back(*u);
                       g_strfreev(list);
                     }
                     gtk_drag_finish(ctx, !uris.empty(), FALSE, time);
                     say({{"op", "target_got"}, {"uris", uris}});
                   }),
                   nullptr);
  gtk_widget_show_all(w);
}

void offer_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
  gchar* uris[2] = {static_cast<gchar*>(uri), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

// A window from which a press-and-move drags the file at `path`.
void open_drag_source(const std::string& path, int x, int y) {
  report_drags();
  GtkWidget* w = test_window("vk-drag-source", x, y);
  gtk_drag_source_set(w, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(w);
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  g_signal_connect_data(
      w, "drag-data-get",
      G_CALLBACK(&offer_uri), uri, [](gpointer u, GClosure*) { g_free(u); }, GConnectFlags(0));
  gtk_widget_show_all(w);
}

// Runs on the stdin thread: every call crosses to the main thread like a worker's would.
void act(const webshell::AppHandle& app, const json& req) {
  const std::string op = req.value("op", "");
  auto main = app->get_window("main");
  auto view = main ? main->webview() : nullptr;
  if (op == "eval") {
    vk::testing::eval_in_page(app, req);
  } else if (op == "state" && main) {
    auto theme = main->theme();
    say({{"op", op},
         {"fullscreen", main->is_fullscreen().ok() && main->is_fullscreen().value()},
         {"decorated", !main->is_decorated().ok() || main->is_decorated().value()},
         {"theme", !theme ? "?" : theme.value() == webshell::Theme::Dark ? "dark" : "light"}});
  } else if (op == "context_menu" && view) {
    // The check's own control: with the menu allowed again, a right click must show one.
    say({{"op", op}, {"ok", view->set_default_context_menu_enabled(req.value("on", false)).ok()}});
  } else if (op == "target") {
    const int x = req.value("x", 0), y = req.value("y", 0);
    say({{"op", op}, {"ok", app->post([x, y] { open_drop_target(x, y); }).ok()}});
  } else if (op == "source") {
    const std::string path = req.value("path", "");
    const int x = req.value("x", 0), y = req.value("y", 0);
    say({{"op", op}, {"ok", app->post([path, x, y] { open_drag_source(path, x, y); }).ok()}});
  } else if (op == "boot") {
    // Stands in for the sidecar's start task: desktop_boot_ready answers this.
    vk::runtime::block_on(vorkel::sidecar::publish_boot_state(
        app->state<vorkel::sidecar::SidecarState>(),
        vorkel::sidecar::BootInfo{req.value("url", ""), nullptr, req.value("secret", "")}));
    say({{"op", op}});
  } else if (op == "exit") {
    app->exit(0);
  } else {
    say({{"op", "error"}, {"request", req}});
  }
}

}  // namespace

int main() { return desktop_e2e::run_host(act); }
