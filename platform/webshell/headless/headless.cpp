#include <webshell/guarded.hpp>
#include <webshell/headless.hpp>

#include <vk/json.hpp>
#include <vk/text.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace webshell::headless {
namespace {

std::string bool_text(bool b) { return b ? "true" : "false"; }

// A shown menu as one line: items in order, "-" a separator, "[x]" a checked item, "(off)" a disabled
// one, "<Control+s>" an accelerator, a submenu's items in braces.
std::string menu_text(const MenuNode& menu) {
  std::string out;
  for (const auto& n : menu.items) {
    if (!out.empty()) out += ", ";
    if (n->kind == MenuNode::Kind::Predefined && n->predefined == PredefinedItem::Separator) {
      out += "-";
      continue;
    }
    if (n->kind == MenuNode::Kind::Check) out += n->checked ? "[x] " : "[ ] ";
    out += n->text;
    if (!n->enabled) out += " (off)";
    if (n->accelerator) out += " <" + n->accelerator->to_string() + ">";
    if (n->kind == MenuNode::Kind::Submenu) out += " {" + menu_text(*n) + "}";
  }
  return out;
}

std::shared_ptr<MenuNode> find_node(const MenuNode& menu, const std::string& id) {
  for (const auto& n : menu.items) {
    if (n->id == id) return n;
    if (auto inner = find_node(*n, id)) return inner;
  }
  return nullptr;
}
std::string num(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", d);
  return buf;
}

}  // namespace

class HWindow;
class HWebView;

struct WebviewData {
  WebviewSnapshot snap;
  NavigationHandler on_navigation;
  PageLoadHandler on_page_load;
  bool child = false;
};

struct ShownMenu {
  std::shared_ptr<MenuNode> menu;
  MenuChosen on_chosen;
};

struct TrayData {
  TrayConfig config;
  bool visible = true;
  ShownMenu page_menu;  // set_menu's
};

struct HeadlessApp::Impl {
  explicit Impl(HeadlessApp& a, Script s) : app(a), script(std::move(s)) {}

  HeadlessApp& app;

  mutable std::mutex mu;  // guards everything below except the loop's fields
  Script script;
  std::vector<Record> records;
  std::map<std::string, WindowSnapshot> windows;
  std::map<std::string, WebviewData> webviews;
  std::map<std::string, TrayData> trays;
  std::map<std::string, ShortcutHandler> shortcuts;
  std::map<std::string, ShownMenu> shown_menus;  // the last menu popped up, by window label
  std::unique_ptr<Dialogs> dialogs;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<GlobalShortcuts> global_shortcuts;

  // The loop.
  std::mutex loop_mu;
  std::condition_variable loop_cv;
  std::deque<std::function<void()>> queue;
  std::thread::id main_id;
  bool running = false;
  bool ended = false;
  bool ready_done = false;
  bool start_failed = false;
  bool exit_asked = false;
  std::optional<int> exit_requested_code;
  std::optional<int> final_code;
  bool restart = false;
  std::thread thread;

  void record(std::string op, std::string target = {}, std::string detail = {}) {
    std::lock_guard lock(mu);
    records.push_back({std::move(op), std::move(target), std::move(detail)});
  }

  bool loop_elsewhere() {
    std::lock_guard lock(loop_mu);
    return running && !ended && std::this_thread::get_id() != main_id;
  }

  // Runs `f` on the main thread and waits for its answer; inline when already there or no loop runs.
  template <class F>
  auto on_main(F&& f) -> std::invoke_result_t<F> {
    using T = std::invoke_result_t<F>;
    if (!loop_elsewhere()) return f();
    auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(f));
    auto fut = task->get_future();
    {
      std::lock_guard lock(loop_mu);
      if (ended) {
        // The loop ended between the check and now: nothing will run it.
        (*task)();
        return fut.get();
      }
      queue.push_back([task] { (*task)(); });
    }
    loop_cv.notify_all();
    return fut.get();
  }

  void request_exit(std::optional<int> code) {
    {
      std::lock_guard lock(loop_mu);
      if (exit_asked) return;
      exit_asked = true;
      exit_requested_code = code;
    }
    loop_cv.notify_all();
  }

  bool exiting() {
    std::lock_guard lock(loop_mu);
    return exit_asked || ended;
  }

  void run_queued() {
    while (true) {
      std::function<void()> fn;
      {
        std::lock_guard lock(loop_mu);
        if (queue.empty()) return;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      guarded("posted task", fn);
    }
  }

  std::shared_ptr<HeadlessApp> self() { return std::static_pointer_cast<HeadlessApp>(app.shared_from_this()); }

  double scale() const {
    std::lock_guard lock(mu);
    return script.monitors.empty() ? 1.0 : script.monitors.front().scale_factor;
  }

  void destroy_window(const std::string& label);
};

// ---- web views ----------------------------------------------------------------------------------

class HWebView : public WebView {
 public:
  HWebView(std::weak_ptr<HeadlessApp> app, std::string label, std::string window)
      : app_(std::move(app)), label_(std::move(label)), window_(std::move(window)) {}

  const std::string& label() const override { return label_; }
  const std::string& window_label() const override { return window_; }

  vk::Result<void> eval(const std::string& script) override {
    std::optional<std::string> refused;
    auto r = with("webview.eval", script, [&](WebviewData& d) {
      auto app = app_.lock();
      if (auto it = app->impl_->script.eval_errors.find(label_); it != app->impl_->script.eval_errors.end()) {
        refused = it->second;
        return;
      }
      d.snap.scripts.push_back(script);
    });
    if (refused) return vk::error(*refused);
    return r;
  }
  vk::Result<void> navigate(const std::string& url) override {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    app->impl_->record("webview.navigate", label_, url);
    if (!app->navigation_allowed(label_, url)) return {};
    if (!app->webview_snapshot(label_)) return vk::error("web view not found: " + label_);
    app->page_load(label_, url);
    return {};
  }
  vk::Result<std::string> url() override {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    auto snap = app->webview_snapshot(label_);
    if (!snap) return vk::error("web view not found: " + label_);
    return snap->url;
  }
  vk::Result<void> reload() override { return with("webview.reload", {}, [](WebviewData&) {}); }
  vk::Result<void> go_back() override { return with("webview.go_back", {}, [](WebviewData&) {}); }
  vk::Result<void> go_forward() override { return with("webview.go_forward", {}, [](WebviewData&) {}); }
  vk::Result<void> set_devtools_enabled(bool enabled) override {
    return with("webview.set_devtools_enabled", bool_text(enabled), [&](WebviewData& d) { d.snap.devtools = enabled; });
  }
  vk::Result<void> set_default_context_menu_enabled(bool enabled) override {
    return with("webview.set_default_context_menu_enabled", bool_text(enabled),
                [&](WebviewData& d) { d.snap.context_menu = enabled; });
  }
  vk::Result<void> run_editing_command(EditingCommand command) override {
    static const char* const names[] = {"copy", "cut", "paste", "select_all", "undo", "redo"};
    return with("webview.run_editing_command", names[static_cast<int>(command)], [](WebviewData&) {});
  }
  vk::Result<void> set_position(LogicalPosition p) override {
    return with("webview.set_position", num(p.x) + "," + num(p.y), [&](WebviewData& d) {
      if (d.snap.bounds) d.snap.bounds->x = p.x, d.snap.bounds->y = p.y;
    });
  }
  vk::Result<void> set_size(LogicalSize s) override {
    return with("webview.set_size", num(s.width) + "x" + num(s.height), [&](WebviewData& d) {
      if (d.snap.bounds) d.snap.bounds->width = s.width, d.snap.bounds->height = s.height;
    });
  }
  vk::Result<void> show() override {
    return with("webview.show", {}, [](WebviewData& d) { d.snap.visible = true; });
  }
  vk::Result<void> hide() override {
    return with("webview.hide", {}, [](WebviewData& d) { d.snap.visible = false; });
  }
  vk::Result<void> close() override {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    auto& impl = *app->impl_;
    impl.record("webview.close", label_);
    {
      std::lock_guard lock(impl.mu);
      if (!impl.webviews.erase(label_)) return vk::error("web view not found: " + label_);
      app->labels().remove_webview(label_);
    }
    app->forget_webview(label_);
    return {};
  }

 private:
  template <class F>
  vk::Result<void> with(const char* op, std::string detail, F&& f) {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    auto& impl = *app->impl_;
    impl.record(op, label_, std::move(detail));
    std::lock_guard lock(impl.mu);
    auto it = impl.webviews.find(label_);
    if (it == impl.webviews.end()) return vk::error("web view not found: " + label_);
    f(it->second);
    return {};
  }

  std::weak_ptr<HeadlessApp> app_;
  std::string label_;
  std::string window_;
};

// ---- windows ------------------------------------------------------------------------------------

class HWindow : public Window {
 public:
  HWindow(std::weak_ptr<HeadlessApp> app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  std::shared_ptr<WebView> webview() override {
    auto app = app_.lock();
    return app ? app->get_webview(label_) : nullptr;
  }

  vk::Result<void> show() override { return set("window.show", {}, [](WindowSnapshot& w) { w.visible = true; }); }
  vk::Result<void> hide() override { return set("window.hide", {}, [](WindowSnapshot& w) { w.visible = false; }); }
  vk::Result<void> minimize() override {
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
  vk::Result<void> start_dragging() override { return set("window.start_dragging", {}, [](WindowSnapshot&) {}); }
  vk::Result<bool> drag_file_out(const std::filesystem::path& path) override {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    app->impl_->record("window.drag_file_out", label_, vk::text::path_utf8(path));
    if (!app->window_snapshot(label_)) return vk::error("window not found: " + label_);
    std::lock_guard lock(app->impl_->mu);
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
    app->fire_window_event(label_, ev);  // closes unless prevented
    return {};
  }
  vk::Result<void> destroy() override {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    app->impl_->record("window.destroy", label_);
    if (!app->window_snapshot(label_)) return vk::error("window not found: " + label_);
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
    return get<double>("window.scale_factor", [s = app->impl_->scale()](auto&) { return s; });
  }
  vk::Result<PhysicalSize> inner_size() override {
    return get<PhysicalSize>("window.inner_size", [](auto& w) { return w.size; });
  }
  vk::Result<PhysicalSize> outer_size() override {
    return get<PhysicalSize>("window.outer_size", [](auto& w) { return w.size; });
  }
  vk::Result<PhysicalPosition> inner_position() override {
    return get<PhysicalPosition>("window.inner_position", [](auto& w) { return w.position; });
  }
  vk::Result<PhysicalPosition> outer_position() override {
    return get<PhysicalPosition>("window.outer_position", [](auto& w) { return w.position; });
  }
  vk::Result<Theme> theme() override {
    return get<Theme>("window.theme", [](auto& w) { return w.theme.value_or(Theme::Light); });
  }
  vk::Result<std::optional<Monitor>> current_monitor() override {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    app->impl_->record("window.current_monitor", label_);
    return app->primary_monitor();
  }

  vk::Result<void> set_size(Size s) override {
    auto app = app_.lock();
    const double k = (app && s.unit == Size::Unit::Logical) ? app->impl_->scale() : 1.0;
    return set("window.set_size", num(s.width) + "x" + num(s.height) + (s.unit == Size::Unit::Logical ? " logical" : ""),
               [&](WindowSnapshot& w) {
                 w.size = {static_cast<std::uint32_t>(s.width * k), static_cast<std::uint32_t>(s.height * k)};
               });
  }
  vk::Result<void> set_position(Position p) override {
    auto app = app_.lock();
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
    const char* text = !t ? "system" : (*t == Theme::Dark ? "dark" : "light");
    return set("window.set_theme", text, [&](WindowSnapshot& w) { w.theme = t; });
  }
  vk::Result<void> set_icon(const RgbaImage& icon) override {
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
    std::lock_guard lock(app->impl_->mu);
    app->impl_->shown_menus[label_] = ShownMenu{std::move(menu), std::move(on_chosen)};
    return {};
  }

  vk::Result<std::shared_ptr<WebView>> add_child_webview(const ChildWebviewConfig& config) override {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    auto& impl = *app->impl_;
    impl.record("window.add_child_webview", label_, config.label + " " + config.url.value);
    std::lock_guard lock(impl.mu);
    if (!impl.windows.count(label_)) return vk::error("window not found: " + label_);
    auto h = std::make_shared<HWebView>(app_, config.label, label_);
    VK_TRY(app->labels().add_webview(h));
    WebviewData d;
    d.snap.label = config.label;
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
  template <class F>
  vk::Result<void> set(const char* op, std::string detail, F&& f) {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    auto& impl = *app->impl_;
    impl.record(op, label_, std::move(detail));
    std::lock_guard lock(impl.mu);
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
    std::lock_guard lock(impl.mu);
    auto it = impl.windows.find(label_);
    if (it == impl.windows.end()) return vk::error("window not found: " + label_);
    return T(f(it->second));
  }

  std::weak_ptr<HeadlessApp> app_;
  std::string label_;
};

void HeadlessApp::Impl::destroy_window(const std::string& label) {
  {
    std::lock_guard lock(mu);
    if (!windows.erase(label)) return;
    std::erase_if(webviews, [&](const auto& v) { return v.second.snap.window_label == label; });
  }
  // As on a desktop: the loop ends with its last window.
  if (!app.window_destroyed(label)) return;
  {
    std::lock_guard lock(loop_mu);
    if (!running || ended) return;
  }
  request_exit(std::nullopt);
}

// ---- plug-ins -----------------------------------------------------------------------------------

namespace {

class HDialogs : public Dialogs {
 public:
  explicit HDialogs(HeadlessApp::Impl& impl) : impl_(impl) {}
  bool message(const MessageDialog& d) override {
    impl_.record("dialog.message", {},
                 d.title + "|" + d.message + "|" + (d.level == MessageDialog::Level::Warning ? "warning" : "info") +
                     "|" + d.ok_label + "|" + d.cancel_label);
    if (impl_.exiting()) return false;
    std::lock_guard lock(impl_.mu);
    if (impl_.script.message_answers.empty()) return false;
    bool a = impl_.script.message_answers.front();
    impl_.script.message_answers.pop_front();
    return a;
  }
  std::optional<std::filesystem::path> save_file(const SaveDialog& d) override {
    impl_.record("dialog.save_file", {}, d.default_name);
    return pop(impl_.script.save_answers);
  }
  std::optional<std::filesystem::path> pick_folder() override {
    impl_.record("dialog.pick_folder");
    return pop(impl_.script.folder_answers);
  }
  std::optional<std::vector<std::filesystem::path>> open_files(bool multiple) override {
    impl_.record("dialog.open_files", {}, multiple ? "multiple" : "one");
    if (impl_.exiting()) return std::nullopt;
    std::lock_guard lock(impl_.mu);
    auto& q = impl_.script.open_answers;
    if (q.empty()) return std::nullopt;
    auto a = q.front();
    q.pop_front();
    return a;
  }

 private:
  std::optional<std::filesystem::path> pop(std::deque<std::optional<std::filesystem::path>>& q) {
    if (impl_.exiting()) return std::nullopt;
    std::lock_guard lock(impl_.mu);
    if (q.empty()) return std::nullopt;
    auto a = q.front();
    q.pop_front();
    return a;
  }
  HeadlessApp::Impl& impl_;
};

class HOpener : public Opener {
 public:
  explicit HOpener(HeadlessApp::Impl& impl) : impl_(impl) {}
  vk::Result<void> open_url(const std::string& url, const std::optional<std::string>& with) override {
    impl_.record("opener.open_url", with.value_or(""), url);
    return scripted();
  }
  vk::Result<void> reveal_item_in_dir(const std::filesystem::path& path) override {
    impl_.record("opener.reveal_item_in_dir", {}, vk::text::path_utf8(path));
    return scripted();
  }

 private:
  vk::Result<void> scripted() {
    std::lock_guard lock(impl_.mu);
    if (impl_.script.opener_error) return vk::error(*impl_.script.opener_error);
    return {};
  }
  HeadlessApp::Impl& impl_;
};

class HShortcuts : public GlobalShortcuts {
 public:
  explicit HShortcuts(HeadlessApp::Impl& impl) : impl_(impl) {}
  vk::Result<void> register_shortcut(const Shortcut& s, ShortcutHandler handler) override {
    const std::string text = s.to_string();
    impl_.record("shortcut.register", text);
    std::lock_guard lock(impl_.mu);
    if (auto it = impl_.script.shortcut_errors.find(text); it != impl_.script.shortcut_errors.end())
      return vk::error(it->second);
    if (!impl_.shortcuts.emplace(text, std::move(handler)).second)
      return vk::error("shortcut " + text + " is already registered");
    return {};
  }
  vk::Result<void> unregister(const Shortcut& s) override {
    const std::string text = s.to_string();
    impl_.record("shortcut.unregister", text);
    std::lock_guard lock(impl_.mu);
    if (!impl_.shortcuts.erase(text)) return vk::error("shortcut " + text + " is not registered");
    return {};
  }

 private:
  HeadlessApp::Impl& impl_;
};

class HMenuItem : public MenuItem {
 public:
  HMenuItem(HeadlessApp::Impl& impl, std::string id) : impl_(impl), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  vk::Result<void> set_text(const std::string& text) override {
    impl_.record("menu_item.set_text", id_, text);
    return {};
  }
  vk::Result<void> set_enabled(bool enabled) override {
    impl_.record("menu_item.set_enabled", id_, bool_text(enabled));
    return {};
  }

 private:
  HeadlessApp::Impl& impl_;
  std::string id_;
};

class HMenu : public Menu {
 public:
  explicit HMenu(std::vector<std::shared_ptr<MenuItem>> items) : items_(std::move(items)) {}
  std::vector<std::shared_ptr<MenuItem>> items() const override { return items_; }

 private:
  std::vector<std::shared_ptr<MenuItem>> items_;
};

class HTray : public TrayIcon {
 public:
  HTray(HeadlessApp::Impl& impl, std::string id) : impl_(impl), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  vk::Result<void> set_icon(const std::optional<RgbaImage>& icon) override {
    impl_.record("tray.set_icon", id_, icon ? std::to_string(icon->width) + "x" + std::to_string(icon->height) : "none");
    return {};
  }
  vk::Result<void> set_tooltip(const std::optional<std::string>& tooltip) override {
    impl_.record("tray.set_tooltip", id_, tooltip.value_or(""));
    return {};
  }
  vk::Result<void> set_title(const std::optional<std::string>& title) override {
    impl_.record("tray.set_title", id_, title.value_or(""));
    return {};
  }
  vk::Result<void> set_visible(bool visible) override {
    impl_.record("tray.set_visible", id_, bool_text(visible));
    std::lock_guard lock(impl_.mu);
    if (auto it = impl_.trays.find(id_); it != impl_.trays.end()) it->second.visible = visible;
    return {};
  }
  vk::Result<void> set_menu(std::shared_ptr<MenuNode> menu, MenuChosen on_chosen) override {
    impl_.record("tray.set_menu", id_, menu ? std::to_string(menu->items.size()) + " items" : "none");
    std::lock_guard lock(impl_.mu);
    if (auto it = impl_.trays.find(id_); it != impl_.trays.end())
      it->second.page_menu = ShownMenu{std::move(menu), std::move(on_chosen)};
    return {};
  }
  vk::Result<void> set_menu_on_left_click(bool open) override {
    impl_.record("tray.set_menu_on_left_click", id_, bool_text(open));
    return {};
  }
  vk::Result<void> set_menu_on_right_click(bool open) override {
    impl_.record("tray.set_menu_on_right_click", id_, bool_text(open));
    return {};
  }
  // A shown menu is one choose_menu_item can pick from, under the icon's id.
  vk::Result<void> show_menu() override {
    std::lock_guard lock(impl_.mu);
    auto it = impl_.trays.find(id_);
    const bool has_menu = it != impl_.trays.end() && it->second.page_menu.menu;
    if (has_menu) impl_.shown_menus[id_] = it->second.page_menu;
    impl_.records.push_back({"tray.show_menu", id_, has_menu ? "shown" : "no menu"});
    return {};
  }
  vk::Result<bool> shown_by_host() override {
    std::lock_guard lock(impl_.mu);
    return impl_.script.tray_host;
  }

 private:
  HeadlessApp::Impl& impl_;
  std::string id_;
};

}  // namespace

// ---- HeadlessApp --------------------------------------------------------------------------------

HeadlessApp::HeadlessApp(AppParts parts, Script script)
    : App(std::move(parts)), impl_(std::make_unique<Impl>(*this, std::move(script))) {
  impl_->dialogs = std::make_unique<HDialogs>(*impl_);
  impl_->opener = std::make_unique<HOpener>(*impl_);
  impl_->global_shortcuts = std::make_unique<HShortcuts>(*impl_);
}

HeadlessApp::~HeadlessApp() {
  if (impl_->thread.joinable()) {
    exit(0);
    impl_->thread.join();
  }
}

std::vector<Record> HeadlessApp::records() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

void HeadlessApp::clear_records() {
  std::lock_guard lock(impl_->mu);
  impl_->records.clear();
}

std::size_t HeadlessApp::count(const std::string& op, const std::optional<std::string>& target) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->records)
    if (r.op == op && (!target || r.target == *target)) ++n;
  return n;
}

void HeadlessApp::edit_script(const std::function<void(Script&)>& fn) {
  std::lock_guard lock(impl_->mu);
  fn(impl_->script);
}

std::optional<WindowSnapshot> HeadlessApp::window_snapshot(const std::string& label) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  return it->second;
}

std::optional<WebviewSnapshot> HeadlessApp::webview_snapshot(const std::string& label) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->webviews.find(label);
  if (it == impl_->webviews.end()) return std::nullopt;
  return it->second.snap;
}

bool HeadlessApp::start() {
  impl_->thread = std::thread([this] { run(); });
  std::unique_lock lock(impl_->loop_mu);
  impl_->loop_cv.wait(lock, [&] { return impl_->ready_done || impl_->ended; });
  return impl_->ready_done && !impl_->start_failed;
}

int HeadlessApp::join() {
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard lock(impl_->loop_mu);
  return impl_->final_code.value_or(0);
}

bool HeadlessApp::restart_requested() const {
  std::lock_guard lock(impl_->loop_mu);
  return impl_->restart;
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(impl_->loop_mu);
  return impl_->final_code;
}

std::optional<Answer> HeadlessApp::call(Call c, std::chrono::milliseconds timeout) {
  // Written as the page glue writes it, so the call takes the path of every page message.
  std::string text = "{\"k\":";
  vk::json::append_string(text, c.call_key);
  text += ",\"c\":";
  vk::json::append_string(text, c.command);
  if (c.raw) {
    text += ",\"b\":";
    vk::json::append_byte_array(text, c.bytes);
  } else if (!c.json.empty()) {
    text += ",\"a\":" + c.json;
  }
  text += '}';
  return post_message(c.webview_label, c.window_label, c.origin, text, timeout);
}

std::optional<Answer> HeadlessApp::post_message(const std::string& webview_label, const std::string& window_label,
                                                const Origin& origin, std::string_view text,
                                                std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto fut = promise->get_future();
  Responder responder([promise](bool ok, std::string answer) { promise->set_value(Answer{ok, std::move(answer)}); });
  auto read = read_page_message(text);
  if (!read) return Answer{false, read.error()};
  Call c = std::move(*read);
  c.webview_label = webview_label;
  c.window_label = window_label;
  c.origin = origin;
  impl_->on_main([&] { handle_call(std::move(c), responder); });
  if (fut.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

std::optional<Answer> HeadlessApp::call_from(const std::string& webview_label, const std::string& command,
                                             const std::string& json, std::chrono::milliseconds timeout) {
  Call c;
  c.command = command;
  c.json = json;
  c.call_key = call_key();
  c.webview_label = webview_label;
  c.window_label = webview_label;
  if (auto snap = webview_snapshot(webview_label)) c.window_label = snap->window_label;
  c.origin = Origin::local_origin();
  return call(std::move(c), timeout);
}

WindowEvent HeadlessApp::fire_window_event(const std::string& label, WindowEvent event) {
  auto w = get_window(label);
  if (!w) return event;
  impl_->on_main([&] {
    {
      // Keep the snapshot in step with what the event says happened.
      std::lock_guard lock(impl_->mu);
      auto it = impl_->windows.find(label);
      if (it != impl_->windows.end()) {
        auto& s = it->second;
        switch (event.kind) {
          case WindowEvent::Kind::Focused: s.focused = event.focused; break;
          case WindowEvent::Kind::Resized: s.size = event.size; break;
          case WindowEvent::Kind::Moved: s.position = event.position; break;
          default: break;
        }
      }
    }
    App::fire_window_event(*w, event);
    if (event.kind == WindowEvent::Kind::CloseRequested && !event.close_prevented()) impl_->destroy_window(label);
  });
  return event;
}

void HeadlessApp::fire_tray_event(const std::string& tray_id, TrayIconEvent event) {
  event.id = tray_id;
  std::function<void(const AppHandle&, const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->trays.find(tray_id);
    if (it == impl_->trays.end()) return;
    handler = it->second.config.on_icon_event;
  }
  if (handler) impl_->on_main([&] { handler(shared_from_this(), event); });
}

void HeadlessApp::fire_menu_event(const std::string& menu_id) {
  impl_->on_main([&] { dispatch_menu_event(menu_id); });
}

bool HeadlessApp::choose_menu_item(const std::string& window_label, const std::string& item_id) {
  bool found = false;
  impl_->on_main([&] {
    ShownMenu shown;
    {
      std::lock_guard lock(impl_->mu);
      auto it = impl_->shown_menus.find(window_label);
      if (it == impl_->shown_menus.end()) return;
      shown = it->second;
    }
    auto node = find_node(*shown.menu, item_id);
    if (!node || !node->enabled || node->kind == MenuNode::Kind::Submenu || !shown.on_chosen) return;
    found = true;
    guarded("menu choice", [&] { shown.on_chosen(node); });
  });
  return found;
}

void HeadlessApp::press_shortcut(const std::string& shortcut_text, ShortcutState state) {
  auto parsed = parse_shortcut(shortcut_text);
  if (!parsed) return;
  ShortcutHandler handler;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->shortcuts.find(parsed->to_string());
    if (it == impl_->shortcuts.end()) return;
    handler = it->second;
  }
  if (handler) impl_->on_main([&] { handler(*parsed, state); });
}

void HeadlessApp::second_instance(const std::vector<std::string>& argv, const std::string& cwd) {
  for (const auto& p : plugins())
    if (auto* si = std::get_if<plugin::SingleInstance>(&p); si && si->callback)
      impl_->on_main([&] { si->callback(shared_from_this(), argv, cwd); });
}

void HeadlessApp::page_load(const std::string& webview_label, const std::string& url, bool commits) {
  impl_->on_main([&] {
    PageLoadHandler handler;
    {
      std::lock_guard lock(impl_->mu);
      auto it = impl_->webviews.find(webview_label);
      if (it == impl_->webviews.end()) return;
      if (commits) it->second.snap.url = url;
      handler = it->second.on_page_load;
    }
    if (handler) handler(PageLoadEvent{PageLoadEvent::Kind::Started, url});
    if (!commits) return;
    forget_webview(webview_label);
    if (handler) {
      handler(PageLoadEvent{PageLoadEvent::Kind::Committed, url});
      handler(PageLoadEvent{PageLoadEvent::Kind::Finished, url});
    }
  });
}

bool HeadlessApp::navigation_allowed(const std::string& webview_label, const std::string& url) {
  NavigationHandler handler;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->webviews.find(webview_label);
    if (it == impl_->webviews.end()) return false;
    handler = it->second.on_navigation;
  }
  if (!handler) return true;
  return impl_->on_main([&] { return handler(url); });
}

vk::Result<std::filesystem::path> HeadlessApp::start_download(const std::string& suggested_name) {
  return impl_->on_main([&] { return download_destination(suggested_name); });
}

std::optional<SchemeResponse> HeadlessApp::request_scheme(const std::string& scheme, const SchemeRequest& request) {
  return impl_->on_main([&] { return serve_scheme(scheme, request); });
}

void HeadlessApp::drain() {
  if (impl_->loop_elsewhere()) {
    impl_->on_main([] {});
  } else {
    impl_->run_queued();
  }
}

std::optional<std::string> HeadlessApp::env(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->script.env.find(name);
  if (it == impl_->script.env.end()) return std::nullopt;
  return it->second;
}

vk::Result<std::filesystem::path> HeadlessApp::path(BaseDir dir) const {
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->script.paths.find(dir); it != impl_->script.paths.end()) return it->second;
  }
  return App::path(dir);
}

vk::Result<void> HeadlessApp::post(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->loop_mu);
    if (impl_->ended) return vk::error("the event loop has ended");
    impl_->queue.push_back(std::move(fn));
  }
  impl_->loop_cv.notify_all();
  return {};
}

void HeadlessApp::exit(int code) {
  impl_->record("app.exit", {}, std::to_string(code));
  impl_->request_exit(code);
}

void HeadlessApp::restart() {
  impl_->record("app.restart");
  {
    std::lock_guard lock(impl_->loop_mu);
    impl_->restart = true;
  }
  impl_->request_exit(0);
}

vk::Result<void> HeadlessApp::refuse_local_port(std::uint16_t port) {
  impl_->record("app.refuse_local_port", {}, std::to_string(port));
  return {};
}

vk::Result<std::shared_ptr<Window>> HeadlessApp::create_window(const WindowConfig& config) {
  impl_->record("app.create_window", config.label, config.url.value);
  const double k = impl_->scale();
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->script.window_errors.find(config.label); it != impl_->script.window_errors.end())
    return vk::error(it->second);
  auto self = std::static_pointer_cast<HeadlessApp>(shared_from_this());
  auto handle = std::make_shared<HWindow>(self, config.label);
  VK_TRY(labels().add_window(handle, std::make_shared<HWebView>(self, config.label, config.label)));
  WindowSnapshot w;
  w.config = config;
  w.visible = config.visible;
  w.focused = config.visible && config.focused;
  w.decorations = config.decorations;
  w.always_on_top = config.always_on_top;
  w.size = {static_cast<std::uint32_t>(config.width * k), static_cast<std::uint32_t>(config.height * k)};
  if (config.position)
    w.position = {static_cast<std::int32_t>(config.position->x * k), static_cast<std::int32_t>(config.position->y * k)};
  impl_->windows[config.label] = std::move(w);
  WebviewData d;
  d.snap.label = config.label;
  d.snap.window_label = config.label;
  d.snap.url = config.url.value;
  d.on_navigation = config.on_navigation;
  d.on_page_load = config.on_page_load;
  impl_->webviews[config.label] = std::move(d);
  return std::shared_ptr<Window>(handle);
}

vk::Result<std::vector<Monitor>> HeadlessApp::available_monitors() {
  impl_->record("app.available_monitors");
  std::lock_guard lock(impl_->mu);
  if (impl_->script.monitors_error) return vk::error(*impl_->script.monitors_error);
  return impl_->script.monitors;
}

vk::Result<std::optional<Monitor>> HeadlessApp::primary_monitor() {
  impl_->record("app.primary_monitor");
  std::lock_guard lock(impl_->mu);
  if (impl_->script.monitors_error) return vk::error(*impl_->script.monitors_error);
  if (impl_->script.monitors.empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(impl_->script.monitors.front());
}

vk::Result<PhysicalPosition> HeadlessApp::cursor_position() {
  impl_->record("app.cursor_position");
  std::lock_guard lock(impl_->mu);
  return impl_->script.cursor;
}

vk::Result<std::shared_ptr<Menu>> HeadlessApp::create_menu(const std::vector<MenuEntry>& entries) {
  std::string detail;
  std::vector<std::shared_ptr<MenuItem>> items;
  for (const auto& e : entries) {
    if (!detail.empty()) detail += ",";
    if (e.kind == MenuEntry::Kind::Separator) {
      detail += "-";
      continue;
    }
    detail += e.id + "=" + e.text + (e.enabled ? "" : " (disabled)");
    items.push_back(std::make_shared<HMenuItem>(*impl_, e.id));
  }
  impl_->record("app.create_menu", {}, detail);
  return std::shared_ptr<Menu>(std::make_shared<HMenu>(std::move(items)));
}

vk::Result<std::shared_ptr<TrayIcon>> HeadlessApp::create_tray(TrayConfig config) {
  impl_->record("app.create_tray", config.id, config.tooltip.value_or(""));
  std::lock_guard lock(impl_->mu);
  if (impl_->script.tray_error) return vk::error(*impl_->script.tray_error);
  VK_TRY(labels().add_tray(config.id, config.on_menu_event));
  const std::string id = config.id;
  impl_->trays[id] = TrayData{std::move(config), true, {}};
  return std::shared_ptr<TrayIcon>(std::make_shared<HTray>(*impl_, id));
}

bool HeadlessApp::remove_tray(const std::string& id) {
  impl_->record("app.remove_tray", id);
  {
    std::lock_guard lock(impl_->mu);
    impl_->trays.erase(id);
  }
  return labels().remove_tray(id);
}

Dialogs& HeadlessApp::dialogs() { return *impl_->dialogs; }
Opener& HeadlessApp::opener() { return *impl_->opener; }
GlobalShortcuts& HeadlessApp::global_shortcuts() {
  std::lock_guard lock(impl_->mu);
  if (impl_->script.global_shortcuts) return *impl_->script.global_shortcuts;
  return *impl_->global_shortcuts;
}

int HeadlessApp::run() {
  {
    std::lock_guard lock(impl_->loop_mu);
    impl_->main_id = std::this_thread::get_id();
    impl_->running = true;
  }
  auto started = App::start();
  if (!started) {
    report_setup_failure(started.error());
    std::lock_guard lock(impl_->loop_mu);
    impl_->start_failed = true;
    impl_->ended = true;
    impl_->running = false;
    impl_->final_code = 101;
    impl_->loop_cv.notify_all();
    return 101;
  }
  {
    std::lock_guard lock(impl_->loop_mu);
    impl_->ready_done = true;
  }
  impl_->loop_cv.notify_all();

  while (true) {
    std::function<void()> fn;
    {
      std::unique_lock lock(impl_->loop_mu);
      impl_->loop_cv.wait(lock, [&] { return !impl_->queue.empty() || impl_->exit_asked; });
      if (impl_->queue.empty()) break;  // exit asked and nothing left before it
      fn = std::move(impl_->queue.front());
      impl_->queue.pop_front();
    }
    guarded("posted task", fn);
  }

  std::optional<int> code;
  {
    std::lock_guard lock(impl_->loop_mu);
    code = impl_->exit_requested_code;
  }
  fire_run_event(RunEvent{RunEvent::Kind::ExitRequested, code});
  // Work posted by the exit hook still runs; afterwards posting fails.
  impl_->run_queued();
  {
    std::lock_guard lock(impl_->loop_mu);
    impl_->ended = true;
    impl_->final_code = code.value_or(0);
  }
  impl_->loop_cv.notify_all();
  fire_run_event(RunEvent{RunEvent::Kind::Exit, code});
  impl_->run_queued();  // tasks that raced the end: answered inline rather than lost
  {
    std::lock_guard lock(impl_->loop_mu);
    impl_->running = false;
  }
  return code.value_or(0);
}

vk::Result<void> HeadlessApp::deliver_event(const std::string& webview_label, const EventMessage& message) {
  impl_->record("webview.event", webview_label, message.event + " " + message.payload_json);
  std::lock_guard lock(impl_->mu);
  auto it = impl_->webviews.find(webview_label);
  if (it == impl_->webviews.end()) return vk::error("web view not found: " + webview_label);
  it->second.snap.events.push_back(message);
  return {};
}

// ---- backend ------------------------------------------------------------------------------------

namespace {
class HeadlessBackend : public Backend {
 public:
  explicit HeadlessBackend(Script script) : script_(std::move(script)) {}
  vk::Result<AppHandle> build(AppParts parts) override {
    if (script_.build_error) return vk::error(*script_.build_error);
    return AppHandle(std::make_shared<HeadlessApp>(std::move(parts), std::move(script_)));
  }

 private:
  Script script_;
};
}  // namespace

std::shared_ptr<Backend> backend(Script script) { return std::make_shared<HeadlessBackend>(std::move(script)); }

HeadlessApp& of(const AppHandle& app) {
  auto* h = dynamic_cast<HeadlessApp*>(app.get());
  if (!h) {
    std::fprintf(stderr, "not a headless application\n");
    std::abort();
  }
  return *h;
}

}  // namespace webshell::headless
