// Dragging a file out of a window: GTK offers it as text/uri-list with the copy action, and the end
// of the drag answers the caller waiting on another thread. Only a drag with the left button held
// starts; without it the answer is false at once.
#include "gtk_app.hpp"
#include "window.hpp"

#include <future>

namespace webshell::gtk {

struct GWindow::FileDrag {
  std::string uri_list;  // one URI and its line end
  std::promise<bool> dropped;
  std::vector<gulong> handlers;
};

vk::Result<bool> GWindow::drag_file_out(const std::filesystem::path& path) {
  auto app = app_.lock();
  if (!app) return vk::error("the application has ended");
  if (app->on_main_thread()) return vk::error("a drag cannot be waited for on the main thread");
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return vk::error("not an absolute path: " + path.string());
  auto drag = std::make_shared<FileDrag>();
  drag->uri_list = std::string(uri) + "\r\n";
  g_free(uri);
  auto dropped = drag->dropped.get_future();
  auto started = app->call_main<vk::Result<bool>>([&]() -> vk::Result<bool> {
    if (window_ == nullptr) return vk::error("window not found: " + label_);
    if (file_drag_) return vk::error("a drag is already running");
    return begin_file_drag(drag);
  });
  if (!started) return started.failure();
  if (!*started) return false;
  return dropped.get();
}

bool GWindow::begin_file_drag(const std::shared_ptr<FileDrag>& drag) {
  GtkWidget* source = GTK_WIDGET(window_);
  // A drag follows a held button; started without one it would wait for the next click anywhere.
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(source)));
  GdkModifierType buttons = GdkModifierType(0);
  gdk_window_get_device_position(gtk_widget_get_window(source), pointer, nullptr, nullptr, &buttons);
  if ((buttons & GDK_BUTTON1_MASK) == 0) return false;
  auto on_get = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self_ptr) {
    auto* self = static_cast<GWindow*>(self_ptr);
    if (!self->file_drag_) return;
    const std::string& list = self->file_drag_->uri_list;
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(list.data()), static_cast<gint>(list.size()));
  };
  auto on_end = +[](GtkWidget*, GdkDragContext* ctx, gpointer self_ptr) {
    static_cast<GWindow*>(self_ptr)->end_file_drag(gdk_drag_drop_succeeded(ctx) != FALSE);
  };
  file_drag_ = drag;
  drag->handlers = {g_signal_connect(source, "drag-data-get", G_CALLBACK(on_get), this),
                    g_signal_connect(source, "drag-end", G_CALLBACK(on_end), this)};
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  GdkDragContext* ctx = gtk_drag_begin_with_coordinates(source, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
  gtk_target_list_unref(targets);
  if (ctx == nullptr) {
    for (gulong h : drag->handlers) g_signal_handler_disconnect(source, h);
    file_drag_.reset();
    return false;
  }
  return true;
}

void GWindow::end_file_drag(bool dropped) {
  auto drag = std::move(file_drag_);
  if (!drag) return;
  if (window_ != nullptr)
    for (gulong h : drag->handlers) g_signal_handler_disconnect(window_, h);
  drag->dropped.set_value(dropped);
}

}  // namespace webshell::gtk
