#include "webview.hpp"

#include <webshell/page_glue.hpp>
#include "gtk_app.hpp"
#include "page_message.hpp"

#include <webshell/guarded.hpp>
#include <vk/text.hpp>

namespace webshell::gtk {
namespace {

// The script-message handler the page glue posts to.
constexpr const char* kChannel = "zyr";

std::string scheme_of(const std::string& uri) {
  const auto colon = uri.find(':');
  if (colon == std::string::npos) return {};
  return vk::text::ascii_lower(std::string_view(uri).substr(0, colon));
}

std::string to_uri(const WebviewUrl& url, const std::string& app_scheme) {
  if (url.kind != WebviewUrl::Kind::App) return url.value;
  std::string path = url.value;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return app_scheme + "://localhost/" + path;
}

void reply_with(WebKitScriptMessageReply* reply, JSCContext* js, bool ok, const std::string& text) {
  JSCValue* v = jsc_value_new_string(js, reply_envelope(ok, text).c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

const std::string& malformed_message_text() {
  static const std::string text = "malformed message on the command channel";
  return text;
}

// Holds a message's reply until it is answered; one never answered (its page went) is let go unanswered.
class ReplySlot {
 public:
  ReplySlot(WebKitScriptMessageReply* reply, JSCContext* js, std::weak_ptr<GtkApp> app)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))), app_(std::move(app)) {}
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  // Main thread.
  void answer(bool ok, const std::string& text) {
    if (!reply_) return;
    reply_with(reply_, js_, ok, text);
    release(reply_, js_);
    reply_ = nullptr;
  }
  // Any thread: the last handle may go with a job of the reader's.
  ~ReplySlot() {
    if (!reply_) return;
    auto a = app_.lock();
    if (a && !a->on_main_thread()) {
      (void)a->post([r = reply_, j = js_] { release(r, j); });  // after the loop ended, the process is ending
    } else if (a) {
      release(reply_, js_);
    }
  }

 private:
  static void release(WebKitScriptMessageReply* reply, JSCContext* js) {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::weak_ptr<GtkApp> app_;
};

}  // namespace

int margin_pixels(double v) { return v >= 0 && v <= 32767 ? static_cast<int>(v) : v > 0 ? 32767 : 0; }
int size_pixels(double v) { return v >= 1 && v <= 32767 ? static_cast<int>(v) : v > 1 ? 32767 : 1; }

GWebView::GWebView(GtkApp& app, std::string label, std::string window, bool child)
    : app_(std::static_pointer_cast<GtkApp>(app.handle())),
      label_(std::move(label)),
      window_(std::move(window)),
      child_(child),
      foreign_(is_foreign_webview(label_)) {}

void GWebView::build(GtkApp& app, WebKitWebContext* context, const WebviewUrl& url, NavigationHandler nav,
                     PageLoadHandler load, bool transparent) {
  on_navigation_ = std::move(nav);
  on_page_load_ = std::move(load);
  if (url.kind == WebviewUrl::Kind::Data) program_data_url_ = url.value;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!foreign_) {
    bool links = false;
    for (const auto& p : app.plugin_list())
      if (auto* o = std::get_if<plugin::Opener>(&p)) links = o->link_click_script;
    const std::string glue = page_glue(app.call_key(), links);
    WebKitUserScript* script = webkit_user_script_new(glue.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannel, nullptr);
    g_signal_connect_data(ucm, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                          G_CALLBACK(&GWebView::on_message), new std::weak_ptr<GWebView>(weak_from_this()),
                          [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<GWebView>*>(p); },
                          GConnectFlags(0));
  }
  // Before the first load, so no request of the page precedes the filters.
  if (refuse_local_ports_) app.loopback_guard().guard(ucm);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_ref_sink(view_);
  WebKitSettings* s = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(s, !foreign_);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  if (transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GWebView::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GWebView::on_load_changed), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&GWebView::on_context_menu), this);
  // Pages never open windows of their own.
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   this);
  webkit_web_view_load_uri(view_, to_uri(url, app.context().app_scheme).c_str());
}

void GWebView::drop() {
  if (!view_) return;
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
  view_ = nullptr;
}

template <class F>
auto GWebView::on_main(F&& f) -> decltype(f()) {
  return on_main_while(app_, [this] { return view_ != nullptr; }, "web view", label_, std::forward<F>(f));
}

template <class F>
vk::Result<void> GWebView::child_op(F&& f) {
  if (!child_) return vk::error("only a child web view can be placed, shown or hidden on its own");
  return on_main([&]() -> vk::Result<void> {
    f();
    return {};
  });
}

vk::Result<void> GWebView::eval(const std::string& script) {
  return on_main([&]() -> vk::Result<void> {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  });
}

vk::Result<void> GWebView::eval_later(std::string script) {
  auto self = shared_from_this();
  auto app = app_.lock();
  if (!app) return vk::error("the application has ended");
  return app->post([self, script = std::move(script)] {
    if (self->view_)
      webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  });
}

vk::Result<void> GWebView::navigate(const std::string& url) {
  return on_main([&]() -> vk::Result<void> {
    webkit_web_view_load_uri(view_, url.c_str());
    return {};
  });
}

vk::Result<std::string> GWebView::url() {
  return on_main([&]() -> vk::Result<std::string> {
    const char* u = webkit_web_view_get_uri(view_);
    return std::string(u ? u : "");
  });
}

vk::Result<void> GWebView::reload() {
  return on_main([&]() -> vk::Result<void> {
    webkit_web_view_reload(view_);
    return {};
  });
}

vk::Result<void> GWebView::go_back() {
  return on_main([&]() -> vk::Result<void> {
    webkit_web_view_go_back(view_);
    return {};
  });
}

vk::Result<void> GWebView::go_forward() {
  return on_main([&]() -> vk::Result<void> {
    webkit_web_view_go_forward(view_);
    return {};
  });
}

vk::Result<void> GWebView::set_devtools_enabled(bool enabled) {
  return on_main([&]() -> vk::Result<void> {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), enabled);
    return {};
  });
}

vk::Result<void> GWebView::set_default_context_menu_enabled(bool enabled) {
  return on_main([&]() -> vk::Result<void> {
    context_menu_ = enabled;
    return {};
  });
}

vk::Result<void> GWebView::run_editing_command(EditingCommand command) {
  return on_main([&]() -> vk::Result<void> {
    static const char* const names[] = {WEBKIT_EDITING_COMMAND_COPY,       WEBKIT_EDITING_COMMAND_CUT,
                                        WEBKIT_EDITING_COMMAND_PASTE,      WEBKIT_EDITING_COMMAND_SELECT_ALL,
                                        WEBKIT_EDITING_COMMAND_UNDO,       WEBKIT_EDITING_COMMAND_REDO};
    webkit_web_view_execute_editing_command(view_, names[static_cast<int>(command)]);
    return {};
  });
}

vk::Result<void> GWebView::set_position(LogicalPosition p) {
  return child_op([&] {
    gtk_widget_set_margin_start(widget(), margin_pixels(p.x));
    gtk_widget_set_margin_top(widget(), margin_pixels(p.y));
  });
}

vk::Result<void> GWebView::set_size(LogicalSize s) {
  return child_op(
      [&] { gtk_widget_set_size_request(widget(), size_pixels(s.width), size_pixels(s.height)); });
}

vk::Result<void> GWebView::show() {
  return child_op([&] { gtk_widget_show(widget()); });
}

vk::Result<void> GWebView::hide() {
  return child_op([&] { gtk_widget_hide(widget()); });
}

vk::Result<void> GWebView::close() {
  if (!child_) return vk::error("a window's own web view closes with its window");
  return on_main([&]() -> vk::Result<void> {
    auto app = app_.lock();
    GtkWidget* w = widget();
    if (GtkWidget* parent = gtk_widget_get_parent(w)) gtk_container_remove(GTK_CONTAINER(parent), w);
    drop();
    if (app) {
      app->labels().remove_webview(label_);
      app->page_gone(label_);
    }
    return {};
  });
}

Origin GWebView::origin_of_page() const {
  const char* u = webkit_web_view_get_uri(view_);
  const std::string uri = u ? u : "";
  const std::string scheme = scheme_of(uri);
  auto app = app_.lock();
  if (app && !scheme.empty() && (scheme == app->context().app_scheme || app->is_app_scheme(scheme)))
    return Origin::local_origin();
  // A data: document counts as local only when the program itself loaded it.
  if (scheme == "data" && !program_data_url_.empty() && uri == program_data_url_) return Origin::local_origin();
  return Origin::remote(uri);
}

gboolean GWebView::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
  auto self = static_cast<std::weak_ptr<GWebView>*>(data)->lock();
  JSCContext* js = jsc_value_get_context(value);
  auto app = self ? self->app_.lock() : nullptr;
  if (!self || !app || !self->view_) {
    reply_with(reply, js, false, "the web view is gone");
    return TRUE;
  }
  // Everything is checked before the message is converted out of the engine's string: its length,
  // its head (the call key first: a sender without it, such as a frame of another origin, costs
  // nothing more), its size in bytes, then the bytes the reader already holds.
  const auto refuse = [&](const std::string& text) {
    reply_with(reply, js, false, text);
    return TRUE;
  };
  if (!jsc_value_is_string(value)) return refuse(malformed_message_text());
  auto measured = measure_message(js, value, false);
  if (!measured) return refuse(malformed_message_text());
  if (measured->bytes > kMaxPageMessageBytes) return refuse(page_message_too_long_text(measured->bytes, false));
  auto head = read_message_head(measured->head);
  if (!head) return refuse(head.error());
  Call sender;
  sender.call_key = std::move(head->call_key);
  sender.command = std::move(head->command);
  sender.webview_label = self->label_;
  sender.window_label = self->window_;
  sender.origin = self->origin_of_page();
  if (auto refused = app->page_call_refused(sender)) return refuse(*refused);
  measured = measure_message(js, value, true);
  if (!measured) return refuse(malformed_message_text());
  if (measured->bytes > kMaxPageMessageBytes) return refuse(page_message_too_long_text(measured->bytes, measured->exact));
  SerialWorker& reader = app->message_reader();
  std::shared_ptr<SerialWorker::Hold> hold = reader.hold(measured->bytes);
  if (!hold) return refuse(page_messages_busy_text(measured->bytes, reader.held()));
  std::shared_ptr<GBytes> text(jsc_value_to_string_as_bytes(value), g_bytes_unref);
  const gsize size = text ? g_bytes_get_size(text.get()) : 0;
  if (!hold->resize(size)) return refuse(page_messages_busy_text(size, reader.held() - hold->bytes()));

  // The page that sent it: a call whose page has gone (a reload, a navigation) is dropped unanswered.
  const std::uint64_t page = self->page_;
  std::weak_ptr<GWebView> weak_self = self;
  std::weak_ptr<GtkApp> weak_app = std::static_pointer_cast<GtkApp>(app->shared_from_this());
  // The answer may come from any thread; WebKit objects are touched on the main thread only.
  auto slot = std::make_shared<ReplySlot>(reply, js, weak_app);
  Responder responder([slot, weak_app, weak_self, page](bool ok, std::string text) {
    auto deliver = [slot, weak_self, page, ok, text = std::move(text)] {
      auto view = weak_self.lock();
      if (view && view->view_ && view->page_ == page) slot->answer(ok, text);
    };
    auto a = weak_app.lock();
    if (a && a->on_main_thread()) {
      deliver();
    } else if (a) {
      (void)a->post(deliver);  // after the loop ended nobody reads the answer
    }
  });

  // Reading the largest messages takes long enough to stall the window: the reader does it, one
  // message at a time so that calls reach their commands in the order sent. A module command's
  // arguments are read there too; the main thread only runs it.
  reader.post([text, hold, sender = std::move(sender), responder, weak_self, weak_app, page]() mutable {
    gsize size = 0;
    const auto* data = text ? static_cast<const char*>(g_bytes_get_data(text.get(), &size)) : nullptr;
    auto read = read_page_message(std::string_view(data ? data : "", data ? size : 0));
    text.reset();
    if (!read) {
      responder.reject(read.error());
      return;
    }
    Call call = std::move(*read);
    call.webview_label = std::move(sender.webview_label);
    call.window_label = std::move(sender.window_label);
    call.origin = std::move(sender.origin);
    read_module_arguments(call);
    auto a = weak_app.lock();
    if (!a) return;  // nobody reads the answer
    (void)a->post([call = std::move(call), responder, weak_self, weak_app, page]() mutable {
      auto view = weak_self.lock();
      auto app = weak_app.lock();
      if (!app || !view || !view->view_ || view->page_ != page) return;
      app->call_from_page(std::move(call), std::move(responder));
    });
  });
  return TRUE;
}

gboolean GWebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* self = static_cast<GWebView*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // New windows are never opened by pages; the opener script sends external links to the system.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !self->on_navigation_) return FALSE;
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(nav);
  const char* uri = webkit_uri_request_get_uri(req);
  bool allowed = false;
  // A handler that fails refuses the navigation.
  guarded("navigation handler", [&] { allowed = self->on_navigation_(uri ? uri : ""); });
  if (allowed) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GWebView::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GWebView*>(data);
  PageLoadEvent::Kind kind;
  switch (event) {
    case WEBKIT_LOAD_STARTED: kind = PageLoadEvent::Kind::Started; break;
    case WEBKIT_LOAD_COMMITTED: kind = PageLoadEvent::Kind::Committed; break;
    case WEBKIT_LOAD_FINISHED: kind = PageLoadEvent::Kind::Finished; break;
    default: return;
  }
  const char* u = webkit_web_view_get_uri(view);
  // Only a committed page replaces the old one; a load that ends as a download or a 204 leaves it working.
  if (kind == PageLoadEvent::Kind::Committed) {
    ++self->page_;
    if (auto app = self->app_.lock()) app->page_gone(self->label_);
  }
  if (!self->on_page_load_) return;
  guarded("page-load handler", [&] { self->on_page_load_(PageLoadEvent{kind, u ? u : ""}); });
}

gboolean GWebView::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                   gpointer data) {
  return static_cast<GWebView*>(data)->context_menu_ ? FALSE : TRUE;
}

}  // namespace webshell::gtk
