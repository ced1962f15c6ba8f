// A window of the GTK backend: a top-level GTK window holding an overlay with the window's own web
// view and the child web views laid over it.
//
// The GTK widgets live on the main thread; the methods of Window may be called from any thread and
// are carried out there.
#pragma once

#include "webview.hpp"

#include <webshell/window.hpp>

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webshell::gtk {

class GtkApp;

class GWindow : public Window, public std::enable_shared_from_this<GWindow> {
 public:
  GWindow(GtkApp& app, std::string label);

  const std::string& label() const override { return label_; }
  std::shared_ptr<WebView> webview() override { return view_; }
  std::shared_ptr<GWebView> own_view() const { return view_; }

  // Main thread: makes the window and its web view as `config` says.
  void build(GtkApp& app, const WindowConfig& config);

  vk::Result<void> show() override;
  vk::Result<void> hide() override;
  vk::Result<void> minimize() override;
  vk::Result<void> unminimize() override;
  vk::Result<void> set_focus() override;
  vk::Result<void> toggle_maximize() override;
  vk::Result<void> start_dragging() override;
  vk::Result<bool> drag_file_out(const std::filesystem::path& path) override;
  vk::Result<void> close() override;
  vk::Result<void> destroy() override;

  vk::Result<bool> is_visible() override;
  vk::Result<bool> is_minimized() override;
  vk::Result<bool> is_maximized() override;
  vk::Result<bool> is_focused() override;
  vk::Result<bool> is_fullscreen() override;
  vk::Result<bool> is_decorated() override;
  vk::Result<bool> is_always_on_top() override;
  vk::Result<bool> is_resizable() override;
  vk::Result<std::string> title() override;
  vk::Result<double> scale_factor() override;
  vk::Result<PhysicalSize> inner_size() override;
  vk::Result<PhysicalSize> outer_size() override;
  vk::Result<PhysicalPosition> inner_position() override;
  vk::Result<PhysicalPosition> outer_position() override;
  vk::Result<Theme> theme() override;
  vk::Result<std::optional<Monitor>> current_monitor() override;

  vk::Result<void> set_size(Size size) override;
  vk::Result<void> set_position(Position position) override;
  vk::Result<void> set_always_on_top(bool on_top) override;
  vk::Result<void> set_fullscreen(bool fullscreen) override;
  vk::Result<void> set_theme(std::optional<Theme> theme) override;
  vk::Result<void> set_icon(const RgbaImage& icon) override;
  vk::Result<void> set_decorations(bool decorations) override;

  vk::Result<void> popup_menu(std::shared_ptr<MenuNode> menu, std::optional<LogicalPosition> at,
                              MenuChosen on_chosen) override;

  vk::Result<std::shared_ptr<WebView>> add_child_webview(const ChildWebviewConfig& config) override;

 private:
  double scale() const;
  PhysicalSize physical_size(int w, int h) const;
  PhysicalPosition physical_position(int x, int y) const;

  template <class F>
  auto on_main(F&& f) -> decltype(f());
  template <class F>
  vk::Result<void> op(F&& f);
  template <class T, class F>
  vk::Result<T> query(F&& f);

  void fire(WindowEvent& event);
  // Raises CloseRequested; answers whether the hook kept the window open.
  bool ask_close();
  void setup_drop();
  struct FileDrag;
  // Main thread: starts dragging `drag`'s file from the pointer; false when GTK refuses.
  bool begin_file_drag(const std::shared_ptr<FileDrag>& drag);
  void end_file_drag(bool dropped);

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self_ptr);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self_ptr);
  static void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint info,
                           guint time, gpointer self_ptr);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self_ptr);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr);
  static void on_destroy(GtkWidget*, gpointer self_ptr);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer self_ptr);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self_ptr);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self_ptr);
  static void on_scale(GObject*, GParamSpec*, gpointer self_ptr);

  std::weak_ptr<GtkApp> app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  std::shared_ptr<GWebView> view_;
  std::vector<std::shared_ptr<GWebView>> children_;
  std::shared_ptr<FileDrag> file_drag_;  // the running drag-out, main thread only
  GdkWindowState state_ = GdkWindowState(0);
  bool always_on_top_ = false;
  std::optional<Theme> theme_;
  PhysicalSize last_size_;
  PhysicalPosition last_position_;
};

}  // namespace webshell::gtk
