// The in-memory window: records calls and keeps its state as a snapshot.
#include "app_impl.hpp"

namespace webshell::headless {

// Each setter records the operation with this window's label, then edits the window's
// WindowSnapshot in impl.windows under impl.mu. Each getter records its operation and reads a
// field of that snapshot. The app is held weakly, so a handle that outlives the app answers "the
// application has ended" instead of keeping the app alive.
class HWindow : public Window {
 public:
  HWindow(std::weak_ptr<HeadlessApp> app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  // Answers the web view registered under the window's own label, or null once the app has ended.
  std::shared_ptr<WebView> webview() override {
    auto app = app_.lock();
    return app ? app->get_webview(label_) : nullptr;
  }

  vk::Result<void> show() override { return set("window.show", {}, [](WindowSnapshot& w) { w.visible = true; }); }
  vk::Result<void> hide() override { return set("window.hide", {}, [](WindowSnapshot& w) { w.visible = false; }); }
  vk::Result<void> minimize() override {
    // Minimizing also drops focus. Unminimizing does not give focus back, so set_focus must be
    // called separately.
    return set("window.minimize", {}, [](WindowSnapshot& w) { w.minimized = true, w.focused = false; });
  }
  vk::Result<void> unminimize() override {
    return set("window.unminimize", {}, [](WindowSnapshot& w) { w.minimized = false; });
  }
  vk::Result<void> set_focus() override {
    return set("window.set_focus", {}, [](WindowSnapshot& w) { w.focused = true; });
  }
  vk::Result<void> toggle_maximize() override {
    return set("window.toggle_maximize", {}, [](WindowSnapshot& w) { w.maximized = !w.maximized; });
  }
  // Only records the call and checks that the window exists; the snapshot has no dragging state.
  vk::Result<void> start_dragging() override { return set("window.start_dragging", {}, [](WindowSnapshot&) {}); }
  vk::Result<bool> drag_file_out(const std::filesystem::path& path) override {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    // The call is recorded before the existence check, so a call on a missing window still appears
    // in the log.
    app->impl_->record("window.drag_file_out", label_, vk::text::path_utf8(path));
    if (!app->window_snapshot(label_)) return vk::error("window not found: " + label_);
    vk::MutexLock lock(app->impl_->mu);
    // Answers come from the scripted drag_answers queue, oldest first. With answers {true, false},
    // the first call answers true, the second false, and any later call false because the queue is
    // empty.
    auto& answers = app->impl_->script.drag_answers;
    if (answers.empty()) return false;
    const bool dropped = answers.front();
    answers.pop_front();
    return dropped;
  }
  vk::Result<void> close() override {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    app->impl_->record("window.close", label_);
    if (!app->window_snapshot(label_)) return vk::error("window not found: " + label_);
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::CloseRequested;
    // Succeeds whether or not a hook prevents the close; the closing itself happens inside
    // fire_window_event.
    app->fire_window_event(label_, ev);  // closes unless prevented
    return {};
  }
  vk::Result<void> destroy() override {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    app->impl_->record("window.destroy", label_);
    if (!app->window_snapshot(label_)) return vk::error("window not found: " + label_);
    // Removal of the window and its web views goes through on_main rather than happening on the
    // calling thread.
    app->impl_->on_main([&] { app->impl_->destroy_window(label_); });
    return {};
  }

  vk::Result<bool> is_visible() override { return get<bool>("window.is_visible", [](auto& w) { return w.visible; }); }
  vk::Result<bool> is_minimized() override {
    return get<bool>("window.is_minimized", [](auto& w) { return w.minimized; });
  }
  vk::Result<bool> is_maximized() override {
    return get<bool>("window.is_maximized", [](auto& w) { return w.maximized; });
  }
  vk::Result<bool> is_focused() override { return get<bool>("window.is_focused", [](auto& w) { return w.focused; }); }
  vk::Result<bool> is_fullscreen() override {
    return get<bool>("window.is_fullscreen", [](auto& w) { return w.fullscreen; });
  }
  vk::Result<bool> is_decorated() override {
    return get<bool>("window.is_decorated", [](auto& w) { return w.decorations; });
  }
  vk::Result<bool> is_always_on_top() override {
    return get<bool>("window.is_always_on_top", [](auto& w) { return w.always_on_top; });
  }
  vk::Result<bool> is_resizable() override {
    return get<bool>("window.is_resizable", [](auto& w) { return w.config.resizable; });
  }
  vk::Result<std::string> title() override {
    return get<std::string>("window.title", [](auto& w) { return w.config.title; });
  }
  vk::Result<double> scale_factor() override {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    // The scale comes from the app, not from the snapshot, so every window answers the same
    // factor.
    return get<double>("window.scale_factor", [s = app->impl_->scale()](auto&) { return s; });
  }
  vk::Result<PhysicalSize> inner_size() override {
    return get<PhysicalSize>("window.inner_size", [](auto& w) { return w.size; });
  }
  vk::Result<PhysicalSize> outer_size() override {
    // The snapshot keeps one size and one position, so the inner and outer queries answer the same
    // values.
    return get<PhysicalSize>("window.outer_size", [](auto& w) { return w.size; });
  }
  vk::Result<PhysicalPosition> inner_position() override {
    return get<PhysicalPosition>("window.inner_position", [](auto& w) { return w.position; });
  }
  vk::Result<PhysicalPosition> outer_position() override {
    return get<PhysicalPosition>("window.outer_position", [](auto& w) { return w.position; });
  }
  vk::Result<Theme> theme() override {
    // An unset theme, which is the system choice, reads as Light.
    return get<Theme>("window.theme", [](auto& w) { return w.theme.value_or(Theme::Light); });
  }
  vk::Result<std::optional<Monitor>> current_monitor() override {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    app->impl_->record("window.current_monitor", label_);
    // Every window answers the primary monitor, and the call does not check that the window
    // exists.
    return app->primary_monitor();
  }

  vk::Result<void> set_size(Size s) override {
    auto app = app_.lock();
    // Only logical sizes are scaled. For example, logical 800x600 at scale 1.5 stores 1200x900,
    // and casting truncates, so 100.7 becomes 100. If the app has ended, k is 1, and set then
    // fails anyway.
    const double k = (app && s.unit == Size::Unit::Logical) ? app->impl_->scale() : 1.0;
    return set("window.set_size", num(s.width) + "x" + num(s.height) + (s.unit == Size::Unit::Logical ? " logical" : ""),
               [&](WindowSnapshot& w) {
                 w.size = {static_cast<std::uint32_t>(s.width * k), static_cast<std::uint32_t>(s.height * k)};
               });
  }
  vk::Result<void> set_position(Position p) override {
    auto app = app_.lock();
    // As with set_size: logical -10.5 at scale 1 stores -10, since the cast truncates toward zero.
    const double k = (app && p.unit == Position::Unit::Logical) ? app->impl_->scale() : 1.0;
    return set("window.set_position", num(p.x) + "," + num(p.y) + (p.unit == Position::Unit::Logical ? " logical" : ""),
               [&](WindowSnapshot& w) {
                 w.position = {static_cast<std::int32_t>(p.x * k), static_cast<std::int32_t>(p.y * k)};
               });
  }
  vk::Result<void> set_always_on_top(bool on) override {
    return set("window.set_always_on_top", bool_text(on), [&](WindowSnapshot& w) { w.always_on_top = on; });
  }
  vk::Result<void> set_fullscreen(bool on) override {
    return set("window.set_fullscreen", bool_text(on), [&](WindowSnapshot& w) { w.fullscreen = on; });
  }
  vk::Result<void> set_theme(std::optional<Theme> t) override {
    // nullopt is recorded as "system" and stored as unset.
    const char* text = !t ? "system" : (*t == Theme::Dark ? "dark" : "light");
    return set("window.set_theme", text, [&](WindowSnapshot& w) { w.theme = t; });
  }
  vk::Result<void> set_icon(const RgbaImage& icon) override {
    // Only the icon's dimensions go into the record; the whole image is stored in the snapshot.
    return set("window.set_icon", std::to_string(icon.width) + "x" + std::to_string(icon.height),
               [&](WindowSnapshot& w) { w.icon = icon; });
  }
  vk::Result<void> set_decorations(bool on) override {
    return set("window.set_decorations", bool_text(on), [&](WindowSnapshot& w) { w.decorations = on; });
  }

  vk::Result<void> popup_menu(std::shared_ptr<MenuNode> menu, std::optional<LogicalPosition> at,
                              MenuChosen on_chosen) override {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    std::string where = at ? "at " + num(at->x) + "," + num(at->y) : std::string("at the pointer");
    app->impl_->record("window.popup_menu", label_, where + ": " + menu_text(*menu));
    if (!app->window_snapshot(label_)) return vk::error("window not found: " + label_);
    vk::MutexLock lock(app->impl_->mu);
    // A window keeps one shown menu. A new popup replaces the earlier menu together with its
    // on_chosen callback.
    app->impl_->shown_menus[label_] = ShownMenu{std::move(menu), std::move(on_chosen)};
    return {};
  }

  vk::Result<std::shared_ptr<WebView>> add_child_webview(const ChildWebviewConfig& config) override {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    auto& impl = *app->impl_;
    impl.record("window.add_child_webview", label_, config.label + " " + config.url.value);
    vk::MutexLock lock(impl.mu);
    // The existence check and the registration happen under one hold of impl.mu, so the window
    // cannot vanish in between.
    if (!impl.windows.count(label_)) return vk::error("window not found: " + label_);
    auto h = new_webview(app_, config.label, label_);
    // A failed label registration, such as a taken label, returns here before any WebviewData is
    // stored.
    VK_TRY(app->labels().add_webview(h));
    WebviewData d;
    d.snap.label = config.label;
    // window_label ties the child to its window, so destroy_window drops it along with the window.
    d.snap.window_label = label_;
    d.snap.url = config.url.value;
    d.snap.bounds = config.bounds;
    d.snap.data_directory = config.data_directory;
    d.snap.refuse_local_ports = config.refuse_local_ports;
    d.on_navigation = config.on_navigation;
    d.on_page_load = config.on_page_load;
    d.child = true;
    impl.webviews[config.label] = std::move(d);
    return std::shared_ptr<WebView>(h);
  }

 private:
  // The order is: record, lock, look up, mutate. The mutator runs while impl.mu is held, so it
  // must not call back into the app.
  template <class F>
  vk::Result<void> set(const char* op, std::string detail, F&& f) {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    auto& impl = *app->impl_;
    impl.record(op, label_, std::move(detail));
    vk::MutexLock lock(impl.mu);
    auto it = impl.windows.find(label_);
    if (it == impl.windows.end()) return vk::error("window not found: " + label_);
    f(it->second);
    return {};
  }
  template <class T, class F>
  vk::Result<T> get(const char* op, F&& f) {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    auto& impl = *app->impl_;
    impl.record(op, label_);
    vk::MutexLock lock(impl.mu);
    auto it = impl.windows.find(label_);
    if (it == impl.windows.end()) return vk::error("window not found: " + label_);
    return T(f(it->second));
  }

  std::weak_ptr<HeadlessApp> app_;
  std::string label_;
};

// An unknown label returns at once without firing anything. Otherwise the window and every web
// view whose window_label matches, its own and its children, are erased together.
void HeadlessApp::Impl::destroy_window(const std::string& label) {
  {
    vk::MutexLock lock(mu);
    if (!windows.erase(label)) return;
    std::erase_if(webviews, [&](const auto& v) { return v.second.snap.window_label == label; });
  }
  // As on a desktop: the loop ends with its last window.
  if (!app.window_destroyed(label)) return;
  {
    vk::MutexLock lock(loop_mu);
    // Exit is requested only while the loop runs and has not already ended, so a last window
    // destroyed before run() or after the end changes nothing.
    if (!running || ended) return;
  }
  // No exit code is given, only the request to end the loop.
  request_exit(std::nullopt);
}

std::shared_ptr<Window> new_window(std::weak_ptr<HeadlessApp> app, std::string label) {
  return std::make_shared<HWindow>(std::move(app), std::move(label));
}

}  // namespace webshell::headless
