// The tray icon.
#include "gtk_app.hpp"
#include "status_notifier.hpp"

#include <webshell/guarded.hpp>

#include <chrono>
#include <cstdio>

namespace webshell::gtk {

GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                            static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

namespace {

// Two ways onto the desktop: a StatusNotifierItem when a watcher runs on the session bus (most
// current panels), else GtkStatusIcon, which speaks the XEmbed tray protocol. The icon follows the
// watcher appearing and vanishing. GtkStatusIcon is deprecated in GTK 3 but is the one that reports
// clicks and positions on X11.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

class GTray : public TrayIcon {
 public:
  GTray(GtkApp& app, TrayConfig config) : app_(app), config_(std::move(config)) {}

  // Main thread (make_tray's deleter sees to it): the item's callbacks run there too.
  ~GTray() override {
    item_.reset();
    if (!icon_) return;
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
  }

  // The XEmbed icon is made only once no watcher takes the item: made at once, it would dock in an
  // XEmbed tray for a moment even where the item is shown.
  void build() {
    StatusNotifierConfig item;
    const std::string& app_id = app_.package_info().identifier;
    item.id = app_id.empty() ? config_.id : app_id + "-" + config_.id;
    item.title = config_.title.value_or(app_.package_info().name);
    item.tooltip = config_.tooltip.value_or("");
    item.icon = icon_image(config_.icon);
    item.on_click = [this](TrayIconEvent::Button button, PhysicalPoint at) { item_click(button, at); };
    item.on_use_changed = [this](bool) {
      decided_ = true;
      apply_visible();
    };
    item_ = std::make_unique<StatusNotifierItem>(std::move(item));
  }

  const std::string& id() const override { return config_.id; }
  vk::Result<void> set_icon(const std::optional<RgbaImage>& icon) override {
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
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      if (retired_) return {};
      visible_ = visible;
      item_->set_visible(visible);  // retired_ returned above, so the item is there
      apply_visible();
      return {};
    });
  }
  vk::Result<void> set_menu(std::shared_ptr<MenuNode> menu, MenuChosen on_chosen) override {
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
      popup_menu(nullptr, std::nullopt);
      return {};
    });
  }
  // Off the desktop for good: hidden, and the item leaves the bus.
  void retire() {
    retired_ = true;
    item_.reset();
    apply_visible();
  }
  vk::Result<bool> shown_by_host() override {
    return app_.call_main<vk::Result<bool>>([&]() -> vk::Result<bool> {
      if (retired_) return false;
      if (item_->in_use()) return item_->shown_by_host();
      return icon_ && gtk_status_icon_is_embedded(icon_);
    });
  }

 private:
  void apply_visible() {
    const bool xembed = !retired_ && visible_ && decided_ && !(item_ && item_->in_use());
    if (xembed && !icon_) make_xembed_icon();
    if (icon_) gtk_status_icon_set_visible(icon_, xembed);
  }

  void make_xembed_icon() {
    icon_ = gtk_status_icon_new();
    apply_icon(config_.icon);
    if (config_.tooltip) gtk_status_icon_set_tooltip_text(icon_, config_.tooltip->c_str());
    if (config_.title) gtk_status_icon_set_title(icon_, config_.title->c_str());
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&GTray::on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&GTray::on_button), this);
  }

  // Pops the menu up: the page's, built afresh from its tree, else the native one; at `at` (physical
  // pixels) or the pointer. `trigger` is the click when there is one.
  void popup_menu(GdkEvent* trigger, std::optional<PhysicalPoint> at) {
    GtkMenu* menu = nullptr;
    if (page_menu_) {
      menu = GTK_MENU(shown_menu_widget(*page_menu_, page_chosen_));
    } else if (GtkWidget* native = native_menu_widget(config_.menu.get())) {
      menu = GTK_MENU(native);
    }
    if (!menu) return;
    GdkWindow* root = gdk_get_default_root_window();
    GdkEvent* own = trigger ? nullptr : menu_trigger(root);
    if (at) {
      const double s = app_.primary_scale();
      const GdkRectangle rect{static_cast<int>(at->x / s), static_cast<int>(at->y / s), 1, 1};
      gtk_menu_popup_at_rect(menu, root, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger ? trigger : own);
    } else {
      gtk_menu_popup_at_pointer(menu, trigger ? trigger : own);
    }
    if (own) gdk_event_free(own);
  }
  bool menu_on(TrayIconEvent::Button button) const {
    return button == TrayIconEvent::Button::Left ? config_.menu_on_left_click
           : button == TrayIconEvent::Button::Right ? config_.menu_on_right_click
                                                    : false;
  }

  // The icon given, else the app's default window icon; none when neither is a whole image.
  std::optional<RgbaImage> icon_image(const std::optional<RgbaImage>& icon) const {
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
      gtk_status_icon_set_from_icon_name(icon_, "application-x-executable");
    }
  }

  void dispatch(const TrayIconEvent& ev) {
    if (config_.on_icon_event) guarded("tray handler", [&] { config_.on_icon_event(app_.handle(), ev); });
  }

  // A host's activation is a whole click: press and release at the host's position.
  void item_click(TrayIconEvent::Button button, PhysicalPoint at) {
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
    ev.button = e->button == 3 ? TrayIconEvent::Button::Right
                : e->button == 2 ? TrayIconEvent::Button::Middle
                                 : TrayIconEvent::Button::Left;
    if (e->type == GDK_2BUTTON_PRESS) {
      ev.kind = TrayIconEvent::Kind::DoubleClick;
    } else if (e->type == GDK_BUTTON_PRESS || e->type == GDK_BUTTON_RELEASE) {
      ev.kind = TrayIconEvent::Kind::Click;
      ev.state = e->type == GDK_BUTTON_PRESS ? TrayIconEvent::ButtonState::Down : TrayIconEvent::ButtonState::Up;
    } else {
      return FALSE;
    }
    const double s = self->app_.primary_scale();
    ev.position = {e->x_root * s, e->y_root * s};
    self->dispatch(ev);
    if (e->type == GDK_BUTTON_RELEASE && ev.kind == TrayIconEvent::Kind::Click && self->menu_on(ev.button))
      self->popup_menu(reinterpret_cast<GdkEvent*>(e), std::nullopt);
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

vk::Result<std::shared_ptr<TrayIcon>> make_tray(GtkApp& app, TrayConfig config) {
  return app.call_main<vk::Result<std::shared_ptr<TrayIcon>>>([&]() -> vk::Result<std::shared_ptr<TrayIcon>> {
    if (config.id.empty()) return vk::error("a tray icon needs an id");
    // Dropped on the main thread, where its bus and click callbacks run; at once once the loop is over.
    std::shared_ptr<GTray> tray(new GTray(app, std::move(config)), [&app](GTray* t) {
      if (app.on_main_thread() || !app.post([t] { delete t; })) delete t;
    });
    tray->build();
    app.tray_retirers()[tray->id()] = [weak = std::weak_ptr<GTray>(tray)] {
      if (auto t = weak.lock()) t->retire();
    };
    return std::shared_ptr<TrayIcon>(tray);
  });
}

}  // namespace webshell::gtk
