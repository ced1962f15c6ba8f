// A web view of the GTK backend: a WebKit view, either a window's own or a child laid over it.
//
// The WebKit widget lives on the main thread; the methods of WebView may be called from any thread
// and are carried out there. The last handle may be dropped on any thread.
#pragma once

#include <webshell/ipc.hpp>
#include <webshell/page_inbox.hpp>
#include <webshell/window.hpp>

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>

namespace webshell::gtk {

class GtkApp;

// A child view's place as GTK widget margins and size requests, which are whole pixels within
// 0..32767 (a margin cannot be negative; a size is at least 1). Values outside are cut to the range.
int margin_pixels(double logical);
int size_pixels(double logical);

class GWebView : public WebView, public PageSource, public std::enable_shared_from_this<GWebView> {
 public:
  GWebView(GtkApp& app, std::string label, std::string window, bool child);

  const std::string& label() const override { return label_; }
  const std::string& window_label() const override { return window_; }

  // Main thread: builds the WebKit view in `context` and starts loading `url`.
  void build(GtkApp& app, WebKitWebContext* context, const WebviewUrl& url, NavigationHandler nav,
             PageLoadHandler load, bool transparent);
  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  // Main thread, before build(): the view carries the app's loopback filters (App::refuse_local_port).
  void refuse_local_ports() { refuse_local_ports_ = true; }
  // Main thread: the widget is gone (its window closed, or close()).
  void drop();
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

  // Main thread: a call of a page that came as the body of `request` (the glue's road for large
  // messages), to the inbox as the view's messages go; false when no view of the program's pages sent it.
  static bool take_body_call(WebKitURISchemeRequest* request);

  // -- PageSource; main thread --
  bool shows(std::uint64_t document) const override { return view_ != nullptr && page_ == document; }

 private:
  template <class F>
  vk::Result<void> child_op(F&& f);
  template <class F>
  auto on_main(F&& f) -> decltype(f());

  Origin origin_of_page() const;

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data);

  std::weak_ptr<GtkApp> app_;
  std::string label_;
  std::string window_;
  bool child_;
  bool foreign_;
  WebKitWebView* view_ = nullptr;
  NavigationHandler on_navigation_;
  PageLoadHandler on_page_load_;
  std::string program_data_url_;
  bool context_menu_ = true;
  bool refuse_local_ports_ = false;
  std::uint64_t page_ = 0;  // main thread: counts the pages committed, so that calls know their own
};

}  // namespace webshell::gtk
