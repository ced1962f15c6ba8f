// The program's start-up on the GTK backend with the file bridge's commands and download hook, plus
// two test windows of its own: a drag source offering a file, and a drop target reporting what it
// gets. The end-to-end test drives it with JSON lines on stdin and reads JSON lines on stdout.
#include <lib/commands.hpp>
#include <lib/context.hpp>
#include <lib/setup.hpp>
#include <lib/wiring.hpp>

#include <desktop/assets.hpp>
#include <webshell/gtk.hpp>

#include <vk/testing/host.hpp>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace {

using nlohmann::json;
using vk::testing::say;

// Creates an unshown 300x300 top-level window at (x, y); callers show it after wiring their drag
// handlers.
GtkWidget* test_window(const std::string& title, int x, int y) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w), 300, 300);
  gtk_window_move(GTK_WINDOW(w), x, y);
  return w;
}

// A window that reports the URIs dropped on it.
void open_drop_target(int x, int y) {
  GtkWidget* w = test_window("vk-drop-target", x, y);
  // GTK_DEST_DEFAULT_ALL lets GTK highlight the window, check the offered targets and ask for the
  // data on drop, here for URI lists.
  gtk_drag_dest_set(w, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_add_uri_targets(w);
  g_signal_connect(w, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                                  gpointer) {
                     json uris = json::array();
                     // The URI list may be null when the data holds none; when present it is
                     // NUL-terminated and is freed here with g_strfreev.
                     if (gchar** list = gtk_selection_data_get_uris(data)) {
                       for (gchar** u = list; *u; ++u) uris.push_back(*u);
                       g_strfreev(list);
                     }
                     // The drop counts as a success only when at least one URI arrived; FALSE asks
                     // the source not to delete its file.
                     gtk_drag_finish(ctx, !uris.empty(), FALSE, time);
                     say({{"op", "target_got"}, {"uris", uris}});
                   }),
                   nullptr);
  gtk_widget_show_all(w);
}

void offer_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
  // The single URI is followed by nullptr because the setter takes a null-terminated array; the
  // string stays owned by the signal connection.
  gchar* uris[2] = {static_cast<gchar*>(uri), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

// A window from which a press-and-move drags the file at `path`.
void open_drag_source(const std::string& path, int x, int y) {
  GtkWidget* w = test_window("vk-drag-source", x, y);
  gtk_drag_source_set(w, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(w);
  // g_filename_to_uri accepts only absolute paths, so `path` must be one.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  g_signal_connect_data(
      w, "drag-data-get",
      G_CALLBACK(&offer_uri), uri, [](gpointer u, GClosure*) { g_free(u); }, GConnectFlags(0));
  gtk_widget_show_all(w);
}

// Runs on the stdin thread; GTK work is posted to the main thread.
void act(const webshell::AppHandle& app, const json& req) {
  const std::string op = req.value("op", "");
  // Without a main window or its webview, an eval request falls through to the error reply.
  auto main = app->get_window("main");
  auto view = main ? main->webview() : nullptr;
  if (op == "eval" && view) {
    // ok reflects only whether the script was handed to the webview, not what it returned.
    say({{"op", op}, {"ok", view->eval(req.value("js", "")).ok()}});
  } else if (op == "target") {
    const int x = req.value("x", 0), y = req.value("y", 0);
    // ok means the job was queued; the window appears later, so the test waits for it to become
    // visible.
    say({{"op", op}, {"ok", app->post([x, y] { open_drop_target(x, y); }).ok()}});
  } else if (op == "source") {
    const std::string path = req.value("path", "");
    const int x = req.value("x", 0), y = req.value("y", 0);
    say({{"op", op}, {"ok", app->post([path, x, y] { open_drag_source(path, x, y); }).ok()}});
  } else if (op == "exit") {
    // exit sends no reply; the run loop ends and run() in main returns the code.
    app->exit(0);
  } else {
    say({{"op", "error"}, {"request", req}});
  }
}

}  // namespace

int main() {
  vk::runtime::start({2, 2});
  auto context = vorkel::lib::create_context_on_thread(vorkel::config::frontend_assets());
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 101;
  }
  auto assembly = vorkel::lib::assemble_modules();
  // The slot goes to the invoke handler before the application exists and is filled right after
  // build.
  auto slot = std::make_shared<vorkel::lib::AppSlot>();
  webshell::Builder builder(webshell::gtk::backend());
  assembly.manage_service_states(builder);
  builder.plugin(webshell::plugin::Dialog{})
      .plugin(webshell::plugin::Opener{true})
      .setup([](const webshell::AppHandle& app) { return vorkel::lib::setup_app(app, {}); })
      .on_download(assembly.download)
      .on_window_event([](const webshell::AppHandle&, webshell::Window& w, webshell::WindowEvent& e) {
        // Only drag-and-drop events are reported, as a "drop" line with the window's label and the
        // dropped paths.
        if (e.kind != webshell::WindowEvent::Kind::DragDrop) return;
        json paths = json::array();
        for (const auto& p : e.paths) paths.push_back(p.string());
        say({{"op", "drop"}, {"window", w.label()}, {"paths", paths}});
      })
      .invoke_handler(vorkel::lib::invoke_handler(
          std::make_shared<const vorkel::lib::CommandBodies>(std::move(assembly.commands)), slot))
      .on_run_event([](const webshell::AppHandle& app, const webshell::RunEvent& e) {
        if (e.kind != webshell::RunEvent::Kind::Ready) return;
        say({{"op", "ready"}});
        // Requests are served only after Ready, so act never runs before the application reports
        // ready.
        vk::testing::serve_stdin([app](const json& req) { act(app, req); });
      });
  auto app = builder.build(std::move(context.value()));
  if (!app) {
    std::fprintf(stderr, "building the application failed: %s\n", app.error().c_str());
    return 101;
  }
  slot->set(app.value());
  // run blocks until app->exit; the runtime is shut down only after it returns.
  const int code = app.value()->run();
  vk::runtime::shutdown();
  return code;
}
