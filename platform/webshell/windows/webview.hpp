// A web view of the Win32 backend: the engine's view, either a window's own or a child laid over it.
//
// The engine's view lives on the main thread; the methods of WebView may be called from any thread
// and are carried out there. The last handle may be dropped on any thread.
#pragma once

#include <webshell/win32_engine.hpp>
#include <webshell/window.hpp>

#include <memory>
#include <string>

namespace webshell::windows {

class WinApp;

class WinWebView : public WebView, public std::enable_shared_from_this<WinWebView> {
 public:
  WinWebView(WinApp& app, std::string label, std::string window, bool child);

  const std::string& label() const override { return label_; }
  const std::string& window_label() const override { return window_; }

  // Main thread: the engine's view this one drives.
  void attach(std::unique_ptr<HostedView> view) { view_ = std::move(view); }
  HostedView* hosted() const { return view_.get(); }
  // Main thread: the view is gone (its window was destroyed, or close()).
  void drop();
  // Child views: where the view lies in its window's content area, logical pixels.
  const LogicalRect& bounds() const { return bounds_; }
  void set_bounds(const LogicalRect& bounds) { bounds_ = bounds; }
  bool visible() const { return visible_; }

  // From any thread without waiting (event delivery must never block a worker on the main thread).
  vk::Result<void> eval_later(std::string script);

  vk::Result<void> eval(const std::string& script) override;
  vk::Result<void> navigate(const std::string& url) override;
  vk::Result<std::string> url() override;
  vk::Result<void> reload() override;
  vk::Result<void> go_back() override;
  vk::Result<void> go_forward() override;
  vk::Result<void> set_devtools_enabled(bool enabled) override;
  vk::Result<void> set_default_context_menu_enabled(bool enabled) override;
  vk::Result<void> run_editing_command(EditingCommand command) override;
  vk::Result<void> set_position(LogicalPosition position) override;
  vk::Result<void> set_size(LogicalSize size) override;
  vk::Result<void> show() override;
  vk::Result<void> hide() override;
  vk::Result<void> close() override;

 private:
  template <class F>
  auto on_main(F&& f) -> decltype(f());
  template <class F>
  vk::Result<void> child_op(F&& f);

  std::weak_ptr<WinApp> app_;
  std::string label_;
  std::string window_;
  bool child_;
  std::unique_ptr<HostedView> view_;  // main thread
  LogicalRect bounds_;
  bool visible_ = true;
};

}  // namespace webshell::windows
