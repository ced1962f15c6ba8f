// The in-memory web view: records calls, answers scripts from the script, keeps delivered events.
#include "app_impl.hpp"

namespace webshell::headless {

// A weak pointer to the app is held, so a web view that outlives the app fails with "the
// application has ended". Its data lives in Impl::webviews under its label.
class HWebView : public WebView {
 public:
  HWebView(std::weak_ptr<HeadlessApp> app, std::string label, std::string window)
      : app_(std::move(app)), label_(std::move(label)), window_(std::move(window)) {}

  const std::string& label() const override { return label_; }
  const std::string& window_label() const override { return window_; }

  // The call is recorded first. A scripted error for this label refuses the script without storing
  // it; otherwise the script is appended to the snapshot.
  vk::Result<void> eval(const std::string& script) override {
    std::optional<std::string> refused;
    auto r = with("webview.eval", script, [&](WebviewData& d, const Script& told) {
      if (auto it = told.eval_errors.find(label_); it != told.eval_errors.end()) {
        refused = it->second;
        return;
      }
      d.snap.scripts.push_back(script);
    });
    // refused is checked first, because the lambda sets it while r still reports success.
    if (refused) return vk::error(*refused);
    return r;
  }
  vk::Result<void> navigate(const std::string& url) override {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    app->impl_->record("webview.navigate", label_, url);
    // A refused navigation returns success without loading anything, so callers cannot tell it
    // from an allowed one except by the URL.
    if (!app->navigation_allowed(label_, url)) return {};
    if (!app->webview_snapshot(label_)) return vk::error("web view not found: " + label_);
    // Goes through the same page_load path a test drives, so page-load handlers see the
    // navigation.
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
  // These three only record; an unknown web view still gives the not-found error.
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
    // The names are indexed by the enum's value, so their order must follow EditingCommand's
    // order.
    static const char* const names[] = {"copy", "cut", "paste", "select_all", "undo", "redo"};
    return with("webview.run_editing_command", names[static_cast<int>(command)], [](WebviewData&) {});
  }
  vk::Result<void> set_position(LogicalPosition p) override {
    // Only existing bounds are changed; a web view without bounds records the call but keeps none.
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
  // The web view's entry and its label are removed together under mu, and forget_webview runs
  // after the lock is released. A second close finds nothing and fails.
  vk::Result<void> close() override {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    auto& impl = *app->impl_;
    impl.record("webview.close", label_);
    {
      vk::MutexLock lock(impl.mu);
      if (!impl.webviews.erase(label_)) return vk::error("web view not found: " + label_);
      app->labels().remove_webview(label_);
    }
    app->forget_webview(label_);
    return {};
  }

 private:
  // Shared path for most calls: locks the app, records op with detail even when the web view is
  // missing, then runs f on the web view's entry while mu is held.
  template <class F>
  vk::Result<void> with(const char* op, std::string detail, F&& f) {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    auto& impl = *app->impl_;
    impl.record(op, label_, std::move(detail));
    vk::MutexLock lock(impl.mu);
    auto it = impl.webviews.find(label_);
    if (it == impl.webviews.end()) return vk::error("web view not found: " + label_);
    // The branch is picked at compile time by f's signature; only lambdas that take the Script get
    // it.
    if constexpr (std::is_invocable_v<F&, WebviewData&, const Script&>) {
      f(it->second, impl.script);  // the test's script, read under the same lock
    } else {
      f(it->second);
    }
    return {};
  }

  std::weak_ptr<HeadlessApp> app_;
  std::string label_;
  std::string window_;
};

std::shared_ptr<WebView> new_webview(std::weak_ptr<HeadlessApp> app, std::string label, std::string window) {
  return std::make_shared<HWebView>(std::move(app), std::move(label), std::move(window));
}

}  // namespace webshell::headless
