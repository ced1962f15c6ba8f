/*
 * Drives one WebKit web view for a labelled page. `build` sets up a user content manager,
 * injecting the page glue and a script-message handler unless the view is foreign, then creates
 * the view, hooks its policy, load and context-menu signals and loads the first URL. Public
 * operations run on the main thread through `on_main`, which refuses once `drop` has cleared
 * `view_`. Page calls arrive through `on_message` or `take_body_call`; each finds its GWebView
 * through a heap-held weak_ptr and passes the call to the app's page inbox with a sender naming
 * page counter, label, window and origin.
 */
#include "webview.hpp"

#include <webshell/page_glue.hpp>
#include "gtk_app.hpp"
#include "page_message.hpp"

#include <webshell/guarded.hpp>
#include <webshell/page_inbox.hpp>
#include <vk/text.hpp>

namespace webshell::gtk {
namespace {

// The script-message handler the page glue posts to.
constexpr const char* kChannel = "zyr";
// Where a WebKit view keeps its GWebView, for the requests it makes.
constexpr const char* kViewKey = "webshell-view";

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

}  // namespace

// Clamps to 0..32767 and truncates toward zero: -5 gives 0, 12.9 gives 12, 40000 gives 32767; NaN
// fails both comparisons and gives 0.
int margin_pixels(double v) { return v >= 0 && v <= 32767 ? static_cast<int>(v) : v > 0 ? 32767 : 0; }
// Like margin_pixels but with a floor of 1, so a size is never zero: 0.5 gives 1, NaN gives 1, 1e9
// gives 32767.
int size_pixels(double v) { return v >= 1 && v <= 32767 ? static_cast<int>(v) : v > 1 ? 32767 : 1; }

// The app is held weakly and locked at each use; whether the view is foreign is decided once here
// from its label.
GWebView::GWebView(GtkApp& app, std::string label, std::string window, bool child)
    : app_(std::static_pointer_cast<GtkApp>(app.handle())),
      label_(std::move(label)),
      window_(std::move(window)),
      child_(child),
      foreign_(is_foreign_webview(label_)) {}

// Uses weak_from_this, which yields a live pointer only when the object is already owned by a
// shared_ptr.
void GWebView::build(GtkApp& app, WebKitWebContext* context, const WebviewUrl& url, NavigationHandler nav,
                     PageLoadHandler load, bool transparent) {
  on_navigation_ = std::move(nav);
  on_page_load_ = std::move(load);
  // Remembered so origin_of_page can treat exactly this data: document as local.
  if (url.kind == WebviewUrl::Kind::Data) program_data_url_ = url.value;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!foreign_) {
    bool links = false;
    // Each Opener in the list overwrites the flag, so the last one decides whether the glue
    // includes the link-click script.
    for (const auto& p : app.plugin_list())
      if (auto* o = std::get_if<plugin::Opener>(&p)) links = o->link_click_script;
    const std::string glue = page_glue(app.call_key(), links, GlueChannel::WebKit,
                                       app.context().app_scheme + "://localhost" + std::string(kBodyMessagePath));
    WebKitUserScript* script = webkit_user_script_new(glue.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannel, nullptr);
    // The weak_ptr passed as data is deleted by the destroy notifier when the handler goes, so
    // on_message never sees it freed.
    g_signal_connect_data(ucm, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                          G_CALLBACK(&GWebView::on_message), new std::weak_ptr<GWebView>(weak_from_this()),
                          [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<GWebView>*>(p); },
                          GConnectFlags(0));
  }
  // Before the first load, so no request of the page precedes the filters.
  if (refuse_local_ports_) app.loopback_guard().guard(ucm);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  // The view now references the manager, so this reference can go; ref_sink then takes the view's
  // floating reference, which drop releases.
  g_object_unref(ucm);
  g_object_ref_sink(view_);
  // Lets take_body_call map a URI-scheme request back to this GWebView; the holder is deleted with
  // the view.
  if (!foreign_)
    g_object_set_data_full(G_OBJECT(view_), kViewKey, new std::weak_ptr<GWebView>(weak_from_this()),
                           [](gpointer p) { delete static_cast<std::weak_ptr<GWebView>*>(p); });
  WebKitSettings* s = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(s, !foreign_);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  if (transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  // These handlers get a raw `this`; drop disconnects them by that data before the view is
  // released.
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

// Safe to call twice; a null `view_` afterwards is what makes on_main refuse later operations.
void GWebView::drop() {
  if (!view_) return;
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
  view_ = nullptr;
}

template <class F>
auto GWebView::on_main(F&& f) -> decltype(f()) {
  // Every public operation goes through here, passing a check that the view still exists plus the
  // kind and label used to describe it.
  return on_main_while(app_, [this] { return view_ != nullptr; }, "web view", label_, std::forward<F>(f));
}

template <class F>
vk::Result<void> GWebView::child_op(F&& f) {
  // Refused on the calling thread, before any hop to the main thread, when the view belongs to a
  // window.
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

// Posts instead of waiting; the captured shared pointer keeps the object alive until the task
// runs, and the script is skipped if the view was dropped meanwhile.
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
    // Indexed by the EditingCommand value, so this order must match the enum's order.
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

// A window's view is refused; a child view is taken out of its parent, released, and removed from
// the app's labels, which is also told the page is gone.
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

// Local when the current scheme is the app scheme or another app scheme, or when the document is
// exactly the data: URL the program loaded; anything else is remote with its full URI.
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

// Script replies with TRUE in every path, so WebKit never treats a message as unhandled.
gboolean GWebView::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
  // `data` is the weak_ptr allocated in build; it outlives the object it points to, so it must be
  // locked.
  auto self = static_cast<std::weak_ptr<GWebView>*>(data)->lock();
  auto app = self ? self->app_.lock() : nullptr;
  // A view that has gone answers nothing, as the inbox drops a gone page's calls.
  if (!self || !app || !self->view_) return TRUE;
  std::weak_ptr<GtkApp> weak_app = std::static_pointer_cast<GtkApp>(app->shared_from_this());
  ScriptText text(jsc_value_get_context(value), value);
  PageSender sender{self, self->page_, self->label_, self->window_, self->origin_of_page()};
  app->page_inbox().receive(text, std::move(sender),
                            script_reply(reply, jsc_value_get_context(value), [weak_app] {
                              auto a = weak_app.lock();
                              return a && a->on_main_thread();
                            }));
  return TRUE;
}

// Returns false when the request's view is not one of ours, the object or app has gone, or the
// request has no body, leaving the request to the caller.
bool GWebView::take_body_call(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* holder = view ? static_cast<std::weak_ptr<GWebView>*>(g_object_get_data(G_OBJECT(view), kViewKey)) : nullptr;
  auto self = holder ? holder->lock() : nullptr;
  auto app = self ? self->app_.lock() : nullptr;
  if (!self || !app || !self->view_) return false;
  auto body = request_body(request);
  if (!body) return false;
  std::weak_ptr<GtkApp> weak_app = std::static_pointer_cast<GtkApp>(app->shared_from_this());
  PageSender sender{self, self->page_, self->label_, self->window_, self->origin_of_page()};
  // The piece of a large message the query names (none: the whole message).
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // Example: ".../body?3" passes "3" to the inbox; no '?' passes an empty view.
  const auto query = uri.find('?');
  app->page_inbox().receive_body(std::move(body), std::move(sender),
                                 request_reply(request,
                                               [weak_app] {
                                                 auto a = weak_app.lock();
                                                 return a && a->on_main_thread();
                                               }),
                                 query == std::string_view::npos ? std::string_view() : uri.substr(query + 1));
  return true;
}

gboolean GWebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* self = static_cast<GWebView*>(data);
  // Applies to all pages, whether or not a navigation handler is set.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // New windows are never opened by pages; the opener script sends external links to the system.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Returning FALSE leaves the decision to WebKit's default, which happens for non-navigation
  // types or when no handler is set.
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
    // Counts commits so senders made after this carry a new page number.
    ++self->page_;
    if (auto app = self->app_.lock()) app->page_gone(self->label_);
  }
  if (!self->on_page_load_) return;
  guarded("page-load handler", [&] { self->on_page_load_(PageLoadEvent{kind, u ? u : ""}); });
}

gboolean GWebView::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                   gpointer data) {
  // Returning TRUE tells WebKit the signal was handled, suppressing the default menu.
  return static_cast<GWebView*>(data)->context_menu_ ? FALSE : TRUE;
}

}  // namespace webshell::gtk
