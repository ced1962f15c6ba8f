/*
 * Implements the GTK window: build() makes a top-level window holding an overlay, puts the
 * window's own web view in it, lays child views over it, and connects the GTK signals. Every
 * public call runs on the main thread through on_main; op wraps actions with no result, and query
 * wraps reads that return a value. The signal handlers keep state_, last_size_ and last_position_
 * current and raise WindowEvents through the app. on_destroy tears everything down and clears
 * window_, which is the liveness test on_main passes along, so build() must run before any other
 * call.
 */
#include "window.hpp"

#include "gtk_app.hpp"

#include <gdk/gdkx.h>

#include <algorithm>

namespace webshell::gtk {

// The app is held weakly, so a window that outlives the app finds app_ expired: fire() then drops
// events, and current_monitor and add_child_webview return an error.
GWindow::GWindow(GtkApp& app, std::string label)
    : app_(std::static_pointer_cast<GtkApp>(app.handle())), label_(std::move(label)) {}

template <class F>
auto GWindow::on_main(F&& f) -> decltype(f()) {
  // The liveness test is window_ != nullptr: build() sets window_, and only on_destroy clears it.
  // The kind and label are passed along with it to name this window.
  return on_main_while(app_, [this] { return window_ != nullptr; }, "window", label_, std::forward<F>(f));
}

template <class F>
vk::Result<void> GWindow::op(F&& f) {
  // on_main returns f's own result type, so the wrapped lambda has finished before op returns;
  // that is why capturing f by reference holds.
  return on_main([&]() -> vk::Result<void> {
    f();
    return {};
  });
}

template <class T, class F>
vk::Result<T> GWindow::query(F&& f) {
  // A query lambda returns only the plain value, which is wrapped in T here. Any error comes from
  // on_main alone.
  return on_main([&]() -> vk::Result<T> { return T(f()); });
}

void GWindow::build(GtkApp& app, const WindowConfig& c) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // This extra reference keeps window_ a valid object after GTK destroys the toplevel, until
  // on_destroy releases it.
  g_object_ref(window_);
  gtk_window_set_title(window_, c.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(c.width), static_cast<int>(c.height));
  gtk_window_set_resizable(window_, c.resizable);
  if (c.min_size) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(c.min_size->width);
    g.min_height = static_cast<int>(c.min_size->height);
    // Only the minimum-size flag is passed, so GDK ignores the other, zeroed fields of g.
    gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (c.position) gtk_window_move(window_, static_cast<int>(c.position->x), static_cast<int>(c.position->y));
  gtk_window_set_decorated(window_, c.decorations);
  gtk_window_set_keep_above(window_, c.always_on_top);
  // Cached because is_always_on_top answers from this field rather than asking GTK.
  always_on_top_ = c.always_on_top;
  gtk_window_set_skip_taskbar_hint(window_, c.skip_taskbar);
  // Both hints come from skip_taskbar, so a window left out of the taskbar is also left out of the
  // pager.
  gtk_window_set_skip_pager_hint(window_, c.skip_taskbar);
  if (!c.focused) {
    gtk_window_set_focus_on_map(window_, FALSE);
  }
  if (c.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    // On a screen with no RGBA visual, the window keeps its default visual and is only made
    // app-paintable.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }
  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window_), overlay_);

  // The own view carries the window's label both as its own label and as its window label; false
  // marks it as not a child.
  view_ = std::make_shared<GWebView>(app, label_, label_, false);
  // std::nullopt asks partitions for the default context, whereas child views pass their data
  // directory.
  view_->build(app, app.partitions().context(std::nullopt), c.url, c.on_navigation, c.on_page_load, c.transparent);
  gtk_container_add(GTK_CONTAINER(overlay_), view_->widget());
  // A fixed-size window takes its content's size, not the default size.
  if (!c.resizable) gtk_widget_set_size_request(view_->widget(), static_cast<int>(c.width), static_cast<int>(c.height));

  // Every handler receives this as raw data; on_destroy disconnects all of them by that data
  // before dropping the window reference.
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GWindow::on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GWindow::on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GWindow::on_focus), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GWindow::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GWindow::on_state), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GWindow::on_scale), this);
  // setup_drop targets the view's widget, so it must come after the view is built.
  setup_drop();

  // The overlay's contents are shown even when the window stays hidden, so a later show() only has
  // to map the toplevel.
  gtk_widget_show_all(overlay_);
  if (c.visible) gtk_widget_show(GTK_WIDGET(window_));
}

vk::Result<void> GWindow::show() {
  return op([&] { gtk_widget_show(GTK_WIDGET(window_)); });
}

vk::Result<void> GWindow::hide() {
  return op([&] { gtk_widget_hide(GTK_WIDGET(window_)); });
}

vk::Result<void> GWindow::minimize() {
  return op([&] { gtk_window_iconify(window_); });
}

vk::Result<void> GWindow::unminimize() {
  return op([&] { gtk_window_deiconify(window_); });
}

vk::Result<void> GWindow::set_focus() {
  return op([&] {
    // A fresh server timestamp, so the window manager does not treat it as focus stealing.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    // On X11 this uses the server's time; on other backends it uses GDK_CURRENT_TIME.
    guint32 t = gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(window_, t);
  });
}

vk::Result<void> GWindow::toggle_maximize() {
  return op([&] {
    // state_ holds the flags from the last window-state-event, so a toggle issued before that
    // event arrives acts on the old state.
    if (state_ & GDK_WINDOW_STATE_MAXIMIZED)
      gtk_window_unmaximize(window_);
    else
      gtk_window_maximize(window_);
  });
}

vk::Result<void> GWindow::start_dragging() {
  return op([&] {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    // The pointer's position in root coordinates; the move drag is started as if by button 1.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
  });
}

vk::Result<void> GWindow::popup_menu(std::shared_ptr<MenuNode> menu, std::optional<LogicalPosition> at,
                                     MenuChosen on_chosen) {
  return on_main([&]() -> vk::Result<void> {
    GdkWindow* toplevel = gtk_widget_get_window(GTK_WIDGET(window_));
    // A window that is unrealized or hidden has nothing to anchor a menu to, so the call fails
    // instead of popping one up.
    if (!toplevel || !gtk_widget_get_visible(GTK_WIDGET(window_))) return vk::error("window not shown: " + label_);
    GtkWidget* popup = shown_menu_widget(*menu, on_chosen);
    gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(window_), nullptr);
    GdkEvent* trigger = menu_trigger(toplevel);
    if (at) {
      int x = 0, y = 0;
      // `at` is in overlay (page) coordinates and is translated into window coordinates,
      // truncating (10.7 becomes 10). The menu's top-left corner is then placed on a 1x1 rect at
      // that point.
      gtk_widget_translate_coordinates(overlay_, GTK_WIDGET(window_), static_cast<int>(at->x), static_cast<int>(at->y),
                                       &x, &y);
      const GdkRectangle rect{x, y, 1, 1};
      gtk_menu_popup_at_rect(GTK_MENU(popup), toplevel, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    } else {
      gtk_menu_popup_at_pointer(GTK_MENU(popup), trigger);
    }
    // The trigger event is freed once the popup call has been given it.
    gdk_event_free(trigger);
    return {};
  });
}

vk::Result<void> GWindow::close() {
  return op([&] {
    // The window is destroyed only when no CloseRequested hook prevented it; destruction then runs
    // on_destroy. destroy() skips the question.
    if (!ask_close()) gtk_widget_destroy(GTK_WIDGET(window_));
  });
}

vk::Result<void> GWindow::destroy() {
  return op([&] { gtk_widget_destroy(GTK_WIDGET(window_)); });
}

vk::Result<bool> GWindow::is_visible() {
  return query<bool>([&] { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_))); });
}

vk::Result<bool> GWindow::is_minimized() {
  return query<bool>([&] { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}

vk::Result<bool> GWindow::is_maximized() {
  return query<bool>([&] { return (state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0; });
}

vk::Result<bool> GWindow::is_focused() {
  return query<bool>([&] { return static_cast<bool>(gtk_window_is_active(window_)); });
}

vk::Result<bool> GWindow::is_fullscreen() {
  return query<bool>([&] { return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
}

vk::Result<bool> GWindow::is_decorated() {
  return query<bool>([&] { return static_cast<bool>(gtk_window_get_decorated(window_)); });
}

vk::Result<bool> GWindow::is_resizable() {
  return query<bool>([&] { return static_cast<bool>(gtk_window_get_resizable(window_)); });
}

vk::Result<bool> GWindow::is_always_on_top() {
  // Answers from the value last set by build or set_always_on_top.
  return query<bool>([&] { return always_on_top_; });
}

vk::Result<std::string> GWindow::title() {
  return query<std::string>([&] {
    const char* t = gtk_window_get_title(window_);
    // A window with no title yields an empty string.
    return std::string(t ? t : "");
  });
}

vk::Result<double> GWindow::scale_factor() {
  return query<double>([&] { return scale(); });
}

vk::Result<PhysicalSize> GWindow::inner_size() {
  return query<PhysicalSize>([&] {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    // GTK reports logical pixels; physical_size multiplies them by the scale, so 800x600 at scale
    // 2 gives 1600x1200.
    return physical_size(w, h);
  });
}

vk::Result<PhysicalSize> GWindow::outer_size() {
  return query<PhysicalSize>([&] {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    // Before the window is realized there is no GdkWindow and no frame, so the outer size falls
    // back to the inner size.
    if (!gw) {
      int w = 0, h = 0;
      gtk_window_get_size(window_, &w, &h);
      return physical_size(w, h);
    }
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    return physical_size(r.width, r.height);
  });
}

vk::Result<PhysicalPosition> GWindow::inner_position() {
  return query<PhysicalPosition>([&] {
    int x = 0, y = 0;
    // An unrealized window reports position 0,0.
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_get_origin(gw, &x, &y);
    return physical_position(x, y);
  });
}

vk::Result<PhysicalPosition> GWindow::outer_position() {
  return query<PhysicalPosition>([&] {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return physical_position(x, y);
  });
}

vk::Result<Theme> GWindow::theme() {
  return query<Theme>([&] {
    // A theme given to set_theme takes precedence; otherwise the app-wide dark preference decides.
    if (theme_) return *theme_;
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? Theme::Dark : Theme::Light;
  });
}

vk::Result<std::optional<Monitor>> GWindow::current_monitor() {
  // The app is locked before the main-thread hop so it stays alive for primary_monitor.
  auto app = app_.lock();
  if (!app) return vk::error("the application has ended");
  return on_main([&]() -> vk::Result<std::optional<Monitor>> {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
    // When there is no GdkWindow, or no monitor is found for it, the app's primary monitor is
    // reported instead.
    if (!m) return app->primary_monitor();
    return std::optional<Monitor>(to_monitor(m));
  });
}

vk::Result<void> GWindow::set_size(Size size) {
  return op([&] {
    // Physical sizes are divided by the scale to get GTK's logical pixels, so 1600x1200 at scale 2
    // becomes 800x600. Each side is at least 1, so 0.4 becomes 1.
    const double k = size.unit == Size::Unit::Physical ? scale() : 1.0;
    const int w = std::max(1, static_cast<int>(size.width / k)), h = std::max(1, static_cast<int>(size.height / k));
    // A fixed-size window takes its content's size (see build), so the view's size request must
    // change too, or the window stays at the old size.
    if (!gtk_window_get_resizable(window_)) gtk_widget_set_size_request(view_->widget(), w, h);
    gtk_window_resize(window_, w, h);
  });
}

vk::Result<void> GWindow::set_position(Position p) {
  return op([&] {
    // Uses the same conversion as set_size, but with no floor, and truncates toward zero.
    const double k = p.unit == Position::Unit::Physical ? scale() : 1.0;
    gtk_window_move(window_, static_cast<int>(p.x / k), static_cast<int>(p.y / k));
  });
}

vk::Result<void> GWindow::set_always_on_top(bool on) {
  return op([&] {
    always_on_top_ = on;
    gtk_window_set_keep_above(window_, on);
  });
}

vk::Result<void> GWindow::set_fullscreen(bool on) {
  return op([&] {
    if (on)
      gtk_window_fullscreen(window_);
    else
      gtk_window_unfullscreen(window_);
  });
}

vk::Result<void> GWindow::set_theme(std::optional<Theme> t) {
  return op([&] {
    // GTK 3 has one preference for the whole application.
    static const gboolean system_dark = [] {
      gboolean d = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &d, nullptr);
      return d;
    }();
    theme_ = t;
    const gboolean dark = t ? (*t == Theme::Dark) : system_dark;
    // The setting is app-wide and so affects every window, but the event is raised only for this
    // one.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::ThemeChanged;
    ev.theme = dark ? Theme::Dark : Theme::Light;
    fire(ev);
  });
}

vk::Result<void> GWindow::set_icon(const RgbaImage& icon) {
  // Checked before the main-thread hop, so a malformed image fails without queuing work.
  if (!icon.whole())
    return vk::error("the icon's pixels do not match its size");
  return op([&] {
    GdkPixbuf* pb = pixbuf_from_rgba(icon);
    gtk_window_set_icon(window_, pb);
    // The window takes its own reference to the pixbuf, so ours is dropped at once.
    g_object_unref(pb);
  });
}

vk::Result<void> GWindow::set_decorations(bool on) {
  return op([&] { gtk_window_set_decorated(window_, on); });
}

vk::Result<std::shared_ptr<WebView>> GWindow::add_child_webview(const ChildWebviewConfig& c) {
  auto app = app_.lock();
  if (!app) return vk::error("the application has ended");
  return on_main([&]() -> vk::Result<std::shared_ptr<WebView>> {
    if (c.label.empty()) return vk::error("a web view needs a label");
    // Labels are app-wide, so a child cannot reuse the label of any existing web view.
    if (app->labels().taken(c.label)) return vk::error("a web view labelled " + c.label + " already exists");
    auto view = std::make_shared<GWebView>(*app, c.label, label_, true);
    if (c.refuse_local_ports) view->refuse_local_ports();
    view->build(*app, app->partitions().context(c.data_directory), c.url, c.on_navigation, c.on_page_load, false);
    GtkWidget* w = view->widget();
    // START alignment with start and top margins places the view at bounds.x, bounds.y from the
    // overlay's corner. The margins and size request are clamped, so a negative x gives margin 0
    // and a width of 0 becomes 1.
    gtk_widget_set_halign(w, GTK_ALIGN_START);
    gtk_widget_set_valign(w, GTK_ALIGN_START);
    gtk_widget_set_margin_start(w, margin_pixels(c.bounds.x));
    gtk_widget_set_margin_top(w, margin_pixels(c.bounds.y));
    gtk_widget_set_size_request(w, size_pixels(c.bounds.width), size_pixels(c.bounds.height));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), w);
    gtk_widget_show(w);
    // Kept in children_ so that on_destroy drops this view when the window goes.
    children_.push_back(view);
    VK_TRY(app->labels().add_webview(view));
    return std::shared_ptr<WebView>(view);
  });
}

// Once on_destroy has run, the scale is 1.0.
double GWindow::scale() const { return window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1.0; }
PhysicalSize GWindow::physical_size(int w, int h) const {
  const double s = scale();
  // Negative sizes become 0 before scaling.
  return {static_cast<std::uint32_t>(std::max(0, w) * s), static_cast<std::uint32_t>(std::max(0, h) * s)};
}

PhysicalPosition GWindow::physical_position(int x, int y) const {
  const double s = scale();
  return {static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
}

void GWindow::fire(WindowEvent& ev) {
  // Events are dropped once the app has ended.
  if (auto app = app_.lock()) app->fire_window(*this, ev);
}

bool GWindow::ask_close() {
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::CloseRequested;
  fire(ev);
  // Read after fire returns, so a hook must have prevented the close during the call.
  return ev.close_prevented();
}

void GWindow::setup_drop() {
  // Files dropped on the page are reported as paths; the page itself never sees them. WebKit's own
  // handlers are kept out (they ask for the data while a drag merely passes over the view, which
  // must not count as a drop), so motion, drop and data are all answered here.
  GtkWidget* target = view_->widget();
  // Only the highlight default is set, so GTK's default motion and drop handling stay off and the
  // handlers below decide.
  gtk_drag_dest_set(target, GTK_DEST_DEFAULT_HIGHLIGHT, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_add_uri_targets(target);
  g_signal_connect(target, "drag-motion", G_CALLBACK(&GWindow::on_drag_motion), this);
  g_signal_connect(target, "drag-drop", G_CALLBACK(&GWindow::on_drag_drop), this);
  g_signal_connect(target, "drag-data-received", G_CALLBACK(&GWindow::on_drag_data), this);
  g_signal_connect(target, "drag-leave", G_CALLBACK(&GWindow::on_drag_leave), this);
}

gboolean GWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  // Stopping emission keeps WebKit's own drag-motion handler from running.
  g_signal_stop_emission_by_name(widget, "drag-motion");
  const bool files = gtk_drag_dest_find_target(widget, ctx, nullptr) != GDK_NONE;
  // Copy is offered only when the drag carries URIs; any other drag is refused with action 0.
  gdk_drag_status(ctx, files ? GDK_ACTION_COPY : GdkDragAction(0), time);
  return TRUE;
}

gboolean GWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  g_signal_stop_emission_by_name(widget, "drag-drop");
  const GdkAtom files = gtk_drag_dest_find_target(widget, ctx, nullptr);
  if (files == GDK_NONE) {
    gtk_drag_finish(ctx, FALSE, FALSE, time);
  } else {
    // Data is asked for only on a real drop, so on_drag_data runs once per drop and never while a
    // drag merely passes over the view.
    gtk_drag_get_data(widget, ctx, files, time);
  }
  return TRUE;
}

void GWindow::on_drag_data(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint,
                           guint time, gpointer self_ptr) {
  auto* self = static_cast<GWindow*>(self_ptr);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::DragDrop;
  const double s = self->scale();
  // Widget coordinates are scaled to physical ones, so 100,50 at scale 2 becomes 200,100.
  ev.point = {x * s, y * s};
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u)
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        ev.paths.emplace_back(path);
        g_free(path);
      }
    g_strfreev(uris);
  }
  // The drop succeeds only if at least one path was found; otherwise no event is raised.
  gtk_drag_finish(ctx, !ev.paths.empty(), FALSE, time);
  if (!ev.paths.empty()) self->fire(ev);
}

void GWindow::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self_ptr) {
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::DragLeave;
  static_cast<GWindow*>(self_ptr)->fire(ev);
}

gboolean GWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  // TRUE stops GTK's default delete handling and keeps the window open. FALSE lets GTK destroy the
  // window, which runs on_destroy.
  return static_cast<GWindow*>(self_ptr)->ask_close() ? TRUE : FALSE;
}

void GWindow::on_destroy(GtkWidget*, gpointer self_ptr) {
  auto* self = static_cast<GWindow*>(self_ptr);
  // Holds the window alive through teardown, even if window_gone releases the last other
  // reference.
  auto keep = self->shared_from_this();
  auto app = self->app_.lock();
  self->end_file_drag(false);
  for (auto& c : self->children_) c->drop();
  if (self->view_) self->view_->drop();
  // Disconnecting before the unref means no later signal reaches a window whose window_ is null.
  g_signal_handlers_disconnect_by_data(self->window_, self);
  g_object_unref(self->window_);
  self->window_ = nullptr;
  // The app is told only after the views are dropped and window_ is cleared.
  if (app) app->window_gone(self->label_);
}

gboolean GWindow::on_focus(GtkWidget*, GdkEventFocus* e, gpointer self_ptr) {
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Focused;
  // Focus-in and focus-out both come here; `in` tells which one.
  ev.focused = e->in != 0;
  static_cast<GWindow*>(self_ptr)->fire(ev);
  // Returning FALSE lets GTK's default handler run as well.
  return FALSE;
}

gboolean GWindow::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self_ptr) {
  auto* self = static_cast<GWindow*>(self_ptr);
  // configure-event arrives for many reasons, so Resized and Moved are raised only when the value
  // differs from the last one stored.
  const auto size = self->physical_size(e->width, e->height);
  int x = 0, y = 0;
  gtk_window_get_position(self->window_, &x, &y);
  const auto pos = self->physical_position(x, y);
  if (!(size == self->last_size_)) {
    self->last_size_ = size;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Resized;
    ev.size = size;
    self->fire(ev);
  }
  if (!(pos == self->last_position_)) {
    self->last_position_ = pos;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Moved;
    ev.position = pos;
    self->fire(ev);
  }
  return FALSE;
}

gboolean GWindow::on_state(GtkWidget*, GdkEventWindowState* e, gpointer self_ptr) {
  // Stored whole; the query methods and toggle_maximize each test a single flag.
  static_cast<GWindow*>(self_ptr)->state_ = e->new_window_state;
  return FALSE;
}

void GWindow::on_scale(GObject*, GParamSpec*, gpointer self_ptr) {
  auto* self = static_cast<GWindow*>(self_ptr);
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::ScaleFactorChanged;
  // The size is reported under the new scale, so a logical 800x600 becomes 1600x1200 at scale 2.
  ev.scale_factor = self->scale();
  int w = 0, h = 0;
  gtk_window_get_size(self->window_, &w, &h);
  ev.size = self->physical_size(w, h);
  self->fire(ev);
}

}  // namespace webshell::gtk
