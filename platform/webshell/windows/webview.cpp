/*
 * Runs each WebView call on the main thread through on_main, which runs it only while an engine
 * view is attached, so the forwarded calls dereference view_ directly. Position, size and
 * visibility apply only to child views: child_op updates the stored bounds or visibility, then
 * asks the owning window to place the view again. eval_later posts the script without waiting and
 * skips it if the view has gone by then. close, also child-only, drops the engine view and removes
 * the label from the app's registry.
 */
#include "webview.hpp"

#include "win_app.hpp"
#include "window.hpp"

namespace webshell::windows {

WinWebView::WinWebView(WinApp& app, std::string label, std::string window, bool child)
    : app_(std::static_pointer_cast<WinApp>(app.handle())),
      label_(std::move(label)),
      window_(std::move(window)),
      child_(child) {}

template <class F>
auto WinWebView::on_main(F&& f) -> decltype(f()) {
  // on_main_while gets the test for an attached engine view, plus the kind and label of this view.
  // A view dropped by its window or by close() no longer passes that test.
  return on_main_while(app_, [this] { return view_ != nullptr; }, "web view", label_, std::forward<F>(f));
}

template <class F>
vk::Result<void> WinWebView::child_op(F&& f) {
  // This is checked on the calling thread, before any hop to the main thread. A window's own view
  // is placed by its window, not on its own.
  if (!child_) return vk::error("only a child web view can be moved, sized, shown or hidden on its own");
  return on_main([&]() -> vk::Result<void> {
    f();
    auto app = app_.lock();
    // The app is held weakly and the window is found by label, so either may be missing. The new
    // bounds or visibility are then kept but not applied.
    auto window = app ? std::dynamic_pointer_cast<WinWindow>(app->get_window(window_)) : nullptr;
    if (window) window->place_child(*this);
    return {};
  });
}

void WinWebView::drop() {
  // The engine view is closed before it is released; from then on view_ is null, so the on_main
  // guard stops further calls.
  if (view_) view_->close();
  view_.reset();
}

vk::Result<void> WinWebView::eval_later(std::string script) {
  auto app = app_.lock();
  if (!app) return vk::error("the application has ended");
  // Capturing shared_from_this keeps this object alive until the task runs. view_ is checked again
  // there because the view may be dropped in between, and the eval result is discarded since
  // nobody waits for it.
  return app->post([self = shared_from_this(), script = std::move(script)] {
    if (self->view_) (void)self->view_->eval(script);
  });
}

vk::Result<void> WinWebView::eval(const std::string& script) {
  return on_main([&] { return view_->eval(script); });
}
vk::Result<void> WinWebView::navigate(const std::string& url) {
  return on_main([&] { return view_->navigate(url); });
}
vk::Result<std::string> WinWebView::url() {
  return on_main([&] { return view_->url(); });
}
vk::Result<void> WinWebView::reload() {
  return on_main([&] { return view_->reload(); });
}
vk::Result<void> WinWebView::go_back() {
  return on_main([&] { return view_->go_back(); });
}
vk::Result<void> WinWebView::go_forward() {
  return on_main([&] { return view_->go_forward(); });
}
vk::Result<void> WinWebView::set_devtools_enabled(bool enabled) {
  return on_main([&] { return view_->set_devtools_enabled(enabled); });
}
vk::Result<void> WinWebView::set_default_context_menu_enabled(bool enabled) {
  return on_main([&] { return view_->set_default_context_menu_enabled(enabled); });
}
vk::Result<void> WinWebView::run_editing_command(EditingCommand command) {
  return on_main([&] { return view_->run_editing_command(command); });
}
vk::Result<void> WinWebView::set_position(LogicalPosition p) {
  return child_op([&] {
    bounds_.x = p.x;
    bounds_.y = p.y;
  });
}
vk::Result<void> WinWebView::set_size(LogicalSize s) {
  return child_op([&] {
    bounds_.width = s.width;
    bounds_.height = s.height;
  });
}
vk::Result<void> WinWebView::show() {
  return child_op([&] { visible_ = true; });
}
vk::Result<void> WinWebView::hide() {
  return child_op([&] { visible_ = false; });
}
vk::Result<void> WinWebView::close() {
  if (!child_) return vk::error("a window's own web view closes with its window");
  return on_main([&]() -> vk::Result<void> {
    // The engine view goes first, then the label, so page_gone reports a page that can no longer
    // receive calls.
    drop();
    if (auto app = app_.lock()) {
      app->labels().remove_webview(label_);
      app->page_gone(label_);
    }
    return {};
  });
}

}  // namespace webshell::windows
