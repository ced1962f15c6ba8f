/*
 * Runs a desktop app on GTK 3 with WebKitGTK under X11. GtkApp owns the GTK main loop and the
 * registries of windows, web views and tray icons. Each GWindow holds a GtkOverlay with its own
 * GWebView plus any child GWebViews laid over it. Pages talk to the app over a script message
 * channel: GWebView::on_message parses each message into a Call, hands it to call_from_page, and
 * its Responder returns the answer on the main thread. Other threads reach GTK through call_main,
 * run_and_wait or post, which queue GLib idle sources. run() handles the single-instance handover,
 * runs start() and gtk_main, then fires ExitRequested and Exit, draining pending sources after
 * each, and may re-exec the program to restart it.
 */
#include "gtk_app.hpp"

#include "glue.hpp"
#include "single_instance.hpp"

#include <webshell/gtk.hpp>

#include <gdk/gdkx.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace webshell::gtk {
namespace {

// Scheme of the packaged front-end. Only the default partition serves it, and serve_request
// answers it from the asset resolver. origin_of_page treats it as a local origin.
constexpr const char* kAppScheme = "zyr-app";
// Base that to_uri prefixes to every App-kind URL.
constexpr const char* kAppOrigin = "zyr-app://localhost/";
// Names both the script message handler and the detail of the signal that carries its messages.
// The injected glue presumably posts under this same name.
constexpr const char* kChannel = "zyr";

std::string scheme_of(const std::string& uri) {
  const auto colon = uri.find(':');
  if (colon == std::string::npos) return {};
  std::string s = uri.substr(0, colon);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string to_uri(const WebviewUrl& url) {
  if (url.kind != WebviewUrl::Kind::App) return url.value;
  std::string path = url.value;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return kAppOrigin + path;
}

// Closures handed to GLib sources; the destroy notify tells a waiter when a closure never ran.
struct Pending {
  // Guards every field below. The idle callback and the destroy notify both take it, and so does
  // the waiter in run_and_wait.
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;
  // Set once fn has run on the main thread. The waiter then returns success.
  bool done = false;
  // Set by the destroy notify when the source goes away without fn having run, so the waiter
  // reports that the application has ended.
  bool dropped = false;
  // Set by a waiter that gave up because the app is exiting. The idle callback then skips fn,
  // whose captures may point into the waiter's stack.
  bool abandoned = false;
};

}  // namespace

class GWebView;
class GWindow;

// One storage partition: its web context (and so its web and network processes).
struct Partition {
  // Shared by every web view built in this partition. views with the same data folder therefore
  // share cookies and storage.
  WebKitWebContext* context = nullptr;
  // True only for the partition keyed "", which partition() creates for a request with no folder.
  // Only that partition registers the app scheme and the program's schemes.
  bool program = false;  // serves the program's schemes
};

struct GtkApp::TrayEntry {
  // Must be unique across trays. create_tray refuses a duplicate before it builds anything.
  std::string id;
  // dispatch_menu_event calls this for every menu id, whichever tray the menu came from.
  std::function<void(const AppHandle&, const std::string&)> on_menu_event;
};

struct GtkApp::Impl {
  // Holds a reference to its owner, so Impl must never outlive the GtkApp it was made for.
  explicit Impl(GtkApp& a) : app(a) {}
  GtkApp& app;

  // The thread that constructed GtkApp. run() must be called on it, and on_main_thread compares
  // against it.
  std::thread::id main_id;
  std::unique_ptr<Dialogs> dialogs;
  // Made in the constructor with the app itself, so these helpers exist before run().
  std::unique_ptr<Opener> opener;
  std::unique_ptr<GlobalShortcuts> shortcuts;

  // The loop. `exiting` flips when the loop ends; `ended` when posting stops.
  mutable std::mutex loop_mu;
  // Set just before start(). request_quit does nothing until it is true, so an early exit() only
  // takes effect from inside the loop.
  bool loop_running = false;
  // Set once gtk_main has returned, or when setup fails. run_and_wait refuses new work and
  // abandons waits once it is set.
  bool exiting = false;
  // Set after the ExitRequested drain. From here on post() refuses, so only work queued before the
  // Exit event can still run.
  bool ended = false;
  // Makes exit() take effect once: a later call neither changes the code nor posts another quit.
  bool exit_asked = false;
  // Stays empty when the loop ended because the last window closed. run() then returns 0.
  std::optional<int> exit_code;
  // Read after the loop. When true, run() re-executes the program with its own argument list.
  bool restart = false;

  // Registries: any thread reads them under `reg_mu`; only the main thread changes them.
  mutable std::mutex reg_mu;
  // Keyed by label. Labels share one namespace with webviews: create_window and add_child_webview
  // both check both maps.
  std::map<std::string, std::shared_ptr<GWindow>> windows;
  // Holds each window's own view under the window's label, and each child view under its own
  // label.
  std::map<std::string, std::shared_ptr<GWebView>> webviews;
  std::vector<std::shared_ptr<TrayEntry>> trays;

  // Main thread only.
  std::map<std::string, Partition> partitions;  // by data folder ("" = the program's default)
  // Filled by track_dialog. After the loop each dialog still listed is answered with a cancel.
  std::vector<GtkWidget*> dialogs_open;
  // Set by SingleInstance::acquire in run() and released on every way out of run() after setup.
  std::unique_ptr<SingleInstance> single_instance;

  // Safe to call more than once. gtk_main_quit is only called while a gtk_main level is active,
  // and loop_mu is released first so the quit does not hold the lock.
  void request_quit() {
    {
      std::lock_guard lock(loop_mu);
      if (!loop_running) return;
    }
    if (gtk_main_level() > 0) gtk_main_quit();
  }
  void window_gone(const std::string& label);
  Partition& partition(const std::optional<std::filesystem::path>& dir);
};

// ---- web views ----------------------------------------------------------------------------------

class GWebView : public WebView, public std::enable_shared_from_this<GWebView> {
 public:
  // Keeps only a weak handle to the app, so a view still held by user code does not keep the app
  // alive. Foreign views get no glue, no command channel and no developer tools.
  GWebView(GtkApp& app, std::string label, std::string window, bool child)
      : app_(std::static_pointer_cast<GtkApp>(app.handle())), label_(std::move(label)), window_(std::move(window)), child_(child),
        foreign_(is_foreign_webview(label_)) {}

  const std::string& label() const override { return label_; }
  const std::string& window_label() const override { return window_; }

  // Main thread: builds the WebKit view in `partition` and starts loading `url`.
  void build(GtkApp& app, Partition& partition, const WebviewUrl& url, NavigationHandler nav, PageLoadHandler load,
             bool transparent) {
    // Handlers are stored before loading starts, so the first navigation decision already reaches
    // them.
    on_navigation_ = std::move(nav);
    on_page_load_ = std::move(load);
    // Remembered so that origin_of_page treats exactly this data: URI, and no other, as a local
    // page.
    if (url.kind == WebviewUrl::Kind::Data) program_data_url_ = url.value;
    // Every view gets its own content manager. Its scripts and message handler therefore apply to
    // this view only.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (!foreign_) {
      bool links = false;
      // When several Opener plugins are listed, the last one decides whether link clicks are
      // scripted.
      for (const auto& p : app.plugin_list())
        if (auto* o = std::get_if<plugin::Opener>(&p)) links = o->link_click_script;
      // The glue carries the app's call key. on_message copies the key each message sends ("k")
      // into the Call for the app to check.
      const std::string glue = page_glue(app.call_key(), links);
      // Injected into the top frame only, at document start, so the channel exists before any page
      // script runs and frames do not get it.
      WebKitUserScript* script =
          webkit_user_script_new(glue.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, script);
      // The manager keeps its own reference to the script, so the local one is released.
      webkit_user_script_unref(script);
      // The handler is registered with a reply, so the page's call can wait for an answer that
      // on_message returns later.
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannel, nullptr);
      // The handler data is a heap weak_ptr, freed by the closure's destroy notify. A message that
      // arrives after the view is gone then finds nothing to lock and is answered with an error.
      g_signal_connect_data(ucm, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                            G_CALLBACK(&GWebView::on_message), new std::weak_ptr<GWebView>(weak_from_this()),
                            [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<GWebView>*>(p); },
                            GConnectFlags(0));
    }
    // The web context comes from the partition, so the view uses that partition's storage and
    // processes.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", partition.context,
                                         "user-content-manager", ucm, nullptr));
    // The view now holds the content manager, so the local reference is released.
    g_object_unref(ucm);
    // Takes a strong reference of its own, independent of whatever container the widget is put in.
    // drop() gives it up.
    g_object_ref_sink(view_);
    WebKitSettings* s = webkit_web_view_get_settings(view_);
    // Developer tools are off for foreign views. set_devtools_enabled can change this later.
    webkit_settings_set_enable_developer_extras(s, !foreign_);
    // Together with on_decide_policy and on_create, this keeps pages from opening windows by
    // themselves.
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    if (transparent) {
      // A fully transparent background, so a transparent window shows through where the page
      // paints nothing.
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &clear);
    }
    // The signals carry the raw this pointer. drop() disconnects them by that same data before the
    // view is released.
    connect("decide-policy", G_CALLBACK(&GWebView::on_decide_policy));
    connect("load-changed", G_CALLBACK(&GWebView::on_load_changed));
    connect("context-menu", G_CALLBACK(&GWebView::on_context_menu));
    connect("create", G_CALLBACK(&GWebView::on_create));
    // The start URL goes through to_uri, unlike navigate(), which loads its text exactly as given.
    webkit_web_view_load_uri(view_, to_uri(url).c_str());
  }

  // Callers must not use this after drop(). It casts view_, which is null by then.
  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  bool child() const { return child_; }

  // Main thread: the widget is gone (its window closed, or close()).
  void drop() {
    // Safe to call twice. The window's destroy handler and close() can both reach it.
    if (!view_) return;
    // Disconnects before unref, so no signal handler can run with this pointer once the widget is
    // gone.
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
    // A null view_ makes every later call made through main() answer "web view not found".
    view_ = nullptr;
  }
  ~GWebView() override {
    // The last handle may go on any thread; the widget was released on the main thread already
    // unless the loop is gone, and then the process is ending.
  }

  // Runs the script on the main thread without waiting for its result. Scripts that throw or
  // return values are not reported back.
  vk::Result<void> eval(const std::string& script) override {
    return main([&]() -> vk::Result<void> {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      return {};
    });
  }
  // From any thread without waiting (event delivery must never block a worker on the main thread).
  vk::Result<void> eval_later(std::string script) {
    // The posted task keeps the view alive until it runs, even if the last handle is dropped in
    // between.
    auto self = shared_from_this();
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    return app->post([self, script = std::move(script)] {
      // Checked again inside the task, because the view may have been dropped between posting and
      // running.
      if (self->view_)
        webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
  }
  vk::Result<void> navigate(const std::string& url) override {
    return main([&]() -> vk::Result<void> {
      webkit_web_view_load_uri(view_, url.c_str());
      return {};
    });
  }
  // Answers "" when WebKit has no URI yet, for example before the first load commits.
  vk::Result<std::string> url() override {
    return main([&]() -> vk::Result<std::string> {
      const char* u = webkit_web_view_get_uri(view_);
      return std::string(u ? u : "");
    });
  }
  vk::Result<void> reload() override {
    return main([&]() -> vk::Result<void> {
      webkit_web_view_reload(view_);
      return {};
    });
  }
  vk::Result<void> go_back() override {
    return main([&]() -> vk::Result<void> {
      webkit_web_view_go_back(view_);
      return {};
    });
  }
  vk::Result<void> go_forward() override {
    return main([&]() -> vk::Result<void> {
      webkit_web_view_go_forward(view_);
      return {};
    });
  }
  vk::Result<void> set_devtools_enabled(bool enabled) override {
    return main([&]() -> vk::Result<void> {
      webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), enabled);
      return {};
    });
  }
  vk::Result<void> set_default_context_menu_enabled(bool enabled) override {
    return main([&]() -> vk::Result<void> {
      // Only stored here. on_context_menu reads it each time a menu would open.
      context_menu_ = enabled;
      return {};
    });
  }
  vk::Result<void> set_position(LogicalPosition p) override {
    // Margins act as x and y offsets inside the overlay, because child views are aligned to its
    // start. Fractional positions are truncated to whole logical pixels.
    return child_op([&] {
      gtk_widget_set_margin_start(widget(), static_cast<int>(p.x));
      gtk_widget_set_margin_top(widget(), static_cast<int>(p.y));
    });
  }
  vk::Result<void> set_size(LogicalSize s) override {
    return child_op([&] { gtk_widget_set_size_request(widget(), static_cast<int>(s.width), static_cast<int>(s.height)); });
  }
  vk::Result<void> show() override {
    return child_op([&] { gtk_widget_show(widget()); });
  }
  vk::Result<void> hide() override {
    return child_op([&] { gtk_widget_hide(widget()); });
  }
  vk::Result<void> close() override {
    // A window's own view is refused here and checked before anything is queued. It only goes away
    // through the window's destroy handler.
    if (!child_) return vk::error("a window's own web view closes with its window");
    return main([&]() -> vk::Result<void> {
      auto app = app_.lock();
      GtkWidget* w = widget();
      // Taken out of the overlay first, then released with drop(). The registry entry is erased
      // next and the page reported gone.
      if (GtkWidget* parent = gtk_widget_get_parent(w)) gtk_container_remove(GTK_CONTAINER(parent), w);
      drop();
      if (app) {
        {
          std::lock_guard lock(app->impl().reg_mu);
          app->impl().webviews.erase(label_);
        }
        app->page_gone(label_);
      }
      return {};
    });
  }

 private:
  template <class F>
  vk::Result<void> child_op(F&& f) {
    // Refused before touching the main thread. A window's own view always fills its window.
    if (!child_) return vk::error("only a child web view can be placed, shown or hidden on its own");
    return main([&]() -> vk::Result<void> {
      f();
      return {};
    });
  }
  // Locks the app once per call and then runs f on the main thread. The view_ check there sees any
  // drop() that has already happened.
  template <class F>
  auto main(F&& f) -> decltype(f()) {
    using R = decltype(f());
    auto app = app_.lock();
    // Wraps the error in the caller's own result type, so a single helper serves void, string and
    // other answers.
    if (!app) return R(vk::error("the application has ended"));
    return app->call_main<R>([&]() -> R {
      if (!view_) return R(vk::error("web view not found: " + label_));
      return f();
    });
  }
  // Every handler connected here shares this as its data, which is what drop() disconnects by.
  void connect(const char* signal, GCallback cb) { g_signal_connect(view_, signal, cb, this); }

  // Judged from the URI the view shows when the message arrives, not from the URI it was built
  // with.
  Origin origin_of_page() const {
    const char* u = webkit_web_view_get_uri(view_);
    const std::string uri = u ? u : "";
    const std::string scheme = scheme_of(uri);
    auto app = app_.lock();
    // Local when the scheme is the app scheme or one of the program's registered schemes. The
    // lowercasing in scheme_of means "ZYR-APP:" also counts.
    if (scheme == kAppScheme || (app && !scheme.empty() && app->is_app_scheme(scheme))) return Origin::local_origin();
    // A data: document counts as local only when the program itself loaded it.
    if (scheme == "data" && !program_data_url_.empty() && uri == program_data_url_) return Origin::local_origin();
    // Anything else, including about: pages and data: URIs the program did not load, carries its
    // full URI as a remote origin.
    return Origin::remote(uri);
  }

  // Parses the page's message into a Call and hands it on with a Responder. It always returns
  // TRUE, because every path either answers now or keeps the reply to answer later.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    // The weak_ptr allocated in build(). It fails to lock once the last handle to the view is
    // gone.
    auto self = static_cast<std::weak_ptr<GWebView>*>(data)->lock();
    JSCContext* js = jsc_value_get_context(value);
    // Answers straight away, while still inside the signal. Every call below passes false, so each
    // sends {"ok":false,"e":text}.
    auto answer_now = [&](bool ok, const std::string& text) {
      nlohmann::json env = ok ? nlohmann::json{{"ok", true}, {"v", nlohmann::json::parse(text, nullptr, false)}}
                              : nlohmann::json{{"ok", false}, {"e", text}};
      // Replaces invalid UTF-8 in the answer instead of throwing, so a byte-mangled error text
      // still reaches the page.
      const std::string s = env.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      JSCValue* v = jsc_value_new_string(js, s.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    };
    auto app = self ? self->app_.lock() : nullptr;
    // A view that was dropped, or an app that has ended, answers an error rather than dispatching.
    if (!self || !app || !self->view_) {
      answer_now(false, "the web view is gone");
      return TRUE;
    }
    Call call;
    {
      // A value that is not a string is parsed as "". That parse fails, so the message is reported
      // as malformed.
      gchar* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
      auto msg = nlohmann::json::parse(raw ? raw : "", nullptr, false);
      g_free(raw);
      // Both the call key "k" and the command name "c" must be strings. Everything else is
      // optional.
      if (!msg.is_object() || !msg.contains("k") || !msg["k"].is_string() || !msg.contains("c") ||
          !msg["c"].is_string()) {
        answer_now(false, "malformed message on the command channel");
        return TRUE;
      }
      call.command = msg["c"].get<std::string>();
      call.call_key = msg["k"].get<std::string>();
      // A "b" array makes this a raw call that carries bytes, and it takes the place of "a". For
      // example, [0,255] is accepted, while [1,256] or [-1] refuses the whole message.
      if (auto b = msg.find("b"); b != msg.end() && b->is_array()) {
        call.raw = true;
        for (const auto& x : *b) {
          if (!x.is_number_unsigned() || x.get<std::uint64_t>() > 255) {
            answer_now(false, "malformed bytes payload for command " + call.command);
            return TRUE;
          }
          // Already checked to be at most 255, so the narrowing cannot lose bits.
          call.bytes.push_back(static_cast<std::uint8_t>(x.get<unsigned>()));
        }
      } else {
        // The arguments are dumped back to text for the argument readers. A missing "a" becomes
        // "{}".
        call.json = msg.contains("a") ? msg["a"].dump() : "{}";
      }
    }
    call.webview_label = self->label_;
    call.window_label = self->window_;
    // Computed now, from the URI the page shows when it sends the message.
    call.origin = self->origin_of_page();

    // The answer may come from any thread; WebKit objects are touched on the main thread only.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    struct Slot {
      WebKitScriptMessageReply* reply;
      JSCContext* js;
    };
    auto slot = std::make_shared<Slot>(Slot{reply, js});
    // A weak handle, so an unanswered Responder does not keep the app alive.
    std::weak_ptr<GtkApp> weak_app = std::static_pointer_cast<GtkApp>(app->shared_from_this());
    Responder responder([slot, weak_app](bool ok, std::string text) {
      // Builds the same envelope as answer_now. A success whose text is not valid JSON is sent
      // with "v" set to null.
      auto deliver = [slot, ok, text = std::move(text)] {
        nlohmann::json env;
        if (ok) {
          auto v = nlohmann::json::parse(text, nullptr, false);
          env = {{"ok", true}, {"v", v.is_discarded() ? nlohmann::json() : v}};
        } else {
          env = {{"ok", false}, {"e", text}};
        }
        const std::string s = env.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        JSCValue* jv = jsc_value_new_string(slot->js, s.c_str());
        webkit_script_message_reply_return_value(slot->reply, jv);
        g_object_unref(jv);
        webkit_script_message_reply_unref(slot->reply);
        g_object_unref(slot->js);
      };
      auto a = weak_app.lock();
      // On the main thread the answer goes out at once. Anywhere else it is posted, because WebKit
      // objects are only touched on the main thread.
      if (a && a->on_main_thread()) {
        deliver();
      } else if (a) {
        (void)a->post(deliver);  // after the loop ended nobody reads the answer
      }
    });
    // The call and its Responder are handed to the app, which answers through the Responder.
    app->call_from_page(std::move(call), std::move(responder));
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GWebView*>(data);
    // Pages never get a new window. This pairs with on_create returning null.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // New windows are never opened by pages; the opener script sends external links to the system.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Responses and every other decision type take WebKit's default, as do navigations when no
    // handler is set.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !self->on_navigation_) return FALSE;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(nav);
    const char* uri = webkit_uri_request_get_uri(req);
    // Stays true when the handler allows the navigation. A handler that throws blocks it, and the
    // error is only printed.
    bool allowed = true;
    try {
      allowed = self->on_navigation_(uri ? uri : "");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "navigation handler failed: %s\n", e.what());
      allowed = false;
    }
    // FALSE lets WebKit apply its default to an allowed navigation. A refused one is ignored, so
    // the page stays where it is.
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GWebView*>(data);
    // Only the start and the finish of a load are reported. Redirects and commits pass silently.
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* u = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_STARTED)
      if (auto app = self->app_.lock()) app->page_gone(self->label_);
    if (!self->on_page_load_) return;
    try {
      // The URI is read when the event fires. At the start of a load this can still be the
      // previous page's URI.
      self->on_page_load_(PageLoadEvent{
          event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Kind::Started : PageLoadEvent::Kind::Finished, u ? u : ""});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "page-load handler failed: %s\n", e.what());
    }
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data) {
    // Returning TRUE swallows the menu, so WebKit shows no default menu while the flag is off.
    return static_cast<GWebView*>(data)->context_menu_ ? FALSE : TRUE;
  }

  // Returning null refuses every request to create a new web view.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // Weak, like the window's own handle. Every method first checks that the app still exists.
  std::weak_ptr<GtkApp> app_;
  std::string label_;
  std::string window_;
  bool child_;
  // Fixed at construction from the label. No glue and no command channel are ever added to a
  // foreign view later.
  bool foreign_;
  // Main thread only. It becomes null after drop() and stays null.
  WebKitWebView* view_ = nullptr;
  NavigationHandler on_navigation_;
  PageLoadHandler on_page_load_;
  std::string program_data_url_;
  bool context_menu_ = true;
};

// ---- windows ------------------------------------------------------------------------------------

class GWindow : public Window, public std::enable_shared_from_this<GWindow> {
 public:
  // Holds a weak handle to the app. The window itself is only made in build().
  GWindow(GtkApp& app, std::string label) : app_(std::static_pointer_cast<GtkApp>(app.handle())), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  // Always the window's own view, never one of its children.
  std::shared_ptr<WebView> webview() override { return view_; }

  // Main thread.
  vk::Result<void> build(GtkApp& app, const WindowConfig& c) {
    // Built on the main thread. create_window registers the window only after this returns.
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // The extra reference keeps window_ valid until on_destroy releases it, even while GTK tears
    // the widget down.
    g_object_ref(window_);
    gtk_window_set_title(window_, c.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(c.width), static_cast<int>(c.height));
    gtk_window_set_resizable(window_, c.resizable);
    // The minimum size is a geometry hint in logical pixels, truncated to whole numbers.
    if (c.min_size) {
      GdkGeometry g{};
      g.min_width = static_cast<int>(c.min_size->width);
      g.min_height = static_cast<int>(c.min_size->height);
      gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    // Moved before it is shown, in logical pixels.
    if (c.position) gtk_window_move(window_, static_cast<int>(c.position->x), static_cast<int>(c.position->y));
    gtk_window_set_decorated(window_, c.decorations);
    gtk_window_set_keep_above(window_, c.always_on_top);
    // Kept here because is_always_on_top reads the value back from this field.
    always_on_top_ = c.always_on_top;
    gtk_window_set_skip_taskbar_hint(window_, c.skip_taskbar);
    // The pager hint follows skip_taskbar too, so the window is hidden from both lists.
    gtk_window_set_skip_pager_hint(window_, c.skip_taskbar);
    if (!c.focused) {
      // Only stops the window taking focus when it is first mapped. Later calls to set_focus still
      // raise it.
      gtk_window_set_focus_on_map(window_, FALSE);
    }
    if (c.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
      // Uses an RGBA visual only if the screen offers one. Otherwise the window is painted by the
      // app but is not see-through.
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
      gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    }
    // The overlay's main child is the window's own view. Child views are laid over it by
    // add_child_webview.
    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window_), overlay_);

    // The own view takes the window's label both as its label and as its window, and is not a
    // child.
    view_ = std::make_shared<GWebView>(app, label_, label_, false);
    // Always the default partition, so every window's own view serves the app scheme.
    view_->build(app, app.impl().partition(std::nullopt), c.url, c.on_navigation, c.on_page_load, c.transparent);
    gtk_container_add(GTK_CONTAINER(overlay_), view_->widget());
    // A fixed-size window takes its content's size, not the default size.
    if (!c.resizable) gtk_widget_set_size_request(view_->widget(), static_cast<int>(c.width), static_cast<int>(c.height));

    // The handlers carry the raw this pointer. on_destroy disconnects them before releasing the
    // window.
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GWindow::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GWindow::on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GWindow::on_focus), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GWindow::on_focus), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GWindow::on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GWindow::on_state), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GWindow::on_scale), this);
    setup_drop();

    // Shows the content without showing the window. An invisible window can be shown later with
    // show().
    gtk_widget_show_all(overlay_);
    if (c.visible) gtk_widget_show(GTK_WIDGET(window_));
    return {};
  }

  GtkWindow* gtk_window() const { return window_; }
  std::shared_ptr<GWebView> own_view() const { return view_; }

  vk::Result<void> show() override {
    return op([&] { gtk_widget_show(GTK_WIDGET(window_)); });
  }
  vk::Result<void> hide() override {
    return op([&] { gtk_widget_hide(GTK_WIDGET(window_)); });
  }
  vk::Result<void> minimize() override {
    return op([&] { gtk_window_iconify(window_); });
  }
  vk::Result<void> unminimize() override {
    return op([&] { gtk_window_deiconify(window_); });
  }
  vk::Result<void> set_focus() override {
    return op([&] {
      // A fresh server timestamp, so the window manager does not treat it as focus stealing.
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
      // On X11, a fresh server timestamp is used. Otherwise the current-time placeholder is
      // passed.
      guint32 t = gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
      gtk_window_present_with_time(window_, t);
    });
  }
  vk::Result<void> toggle_maximize() override {
    return op([&] {
      // state_ is only updated by window-state events. Before the first event it is 0, so this
      // maximizes.
      if (state_ & GDK_WINDOW_STATE_MAXIMIZED)
        gtk_window_unmaximize(window_);
      else
        gtk_window_maximize(window_);
    });
  }
  vk::Result<void> start_dragging() override {
    return op([&] {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0, y = 0;
      // The pointer's position on the screen, at which the move drag begins with button 1.
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    });
  }
  vk::Result<void> close() override {
    return op([&] {
      // CloseRequested is fired first, and the window is destroyed only if no hook prevented it.
      if (!ask_close()) gtk_widget_destroy(GTK_WIDGET(window_));
    });
  }
  vk::Result<void> destroy() override {
    // Destroys without asking. The Destroyed event still follows from on_destroy.
    return op([&] { gtk_widget_destroy(GTK_WIDGET(window_)); });
  }

  vk::Result<bool> is_visible() override {
    return query<bool>([&] { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_))); });
  }
  vk::Result<bool> is_minimized() override {
    // The window-state flags come from the last window-state event, not from a query made now.
    return query<bool>([&] { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; });
  }
  vk::Result<bool> is_maximized() override {
    return query<bool>([&] { return (state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0; });
  }
  vk::Result<bool> is_focused() override {
    return query<bool>([&] { return static_cast<bool>(gtk_window_is_active(window_)); });
  }
  vk::Result<bool> is_fullscreen() override {
    return query<bool>([&] { return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
  }
  vk::Result<bool> is_decorated() override {
    return query<bool>([&] { return static_cast<bool>(gtk_window_get_decorated(window_)); });
  }
  vk::Result<bool> is_always_on_top() override {
    return query<bool>([&] { return always_on_top_; });
  }
  vk::Result<std::string> title() override {
    return query<std::string>([&] {
      const char* t = gtk_window_get_title(window_);
      return std::string(t ? t : "");
    });
  }
  vk::Result<double> scale_factor() override { return query<double>([&] { return scale(); }); }
  vk::Result<PhysicalSize> inner_size() override {
    // gtk_window_get_size gives logical pixels, which physical_size scales. For example, 800×600
    // at scale 2 gives 1600×1200.
    return query<PhysicalSize>([&] {
      int w = 0, h = 0;
      gtk_window_get_size(window_, &w, &h);
      return physical_size(w, h);
    });
  }
  vk::Result<PhysicalSize> outer_size() override {
    return query<PhysicalSize>([&] {
      // Before the window is realized there is no frame to measure, so the inner size is answered
      // instead.
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
      if (!gw) {
        int w = 0, h = 0;
        gtk_window_get_size(window_, &w, &h);
        return physical_size(w, h);
      }
      GdkRectangle r{};
      gdk_window_get_frame_extents(gw, &r);
      return physical_size(r.width, r.height);
    });
  }
  vk::Result<PhysicalPosition> inner_position() override {
    return query<PhysicalPosition>([&] {
      int x = 0, y = 0;
      // Stays (0,0) while the window is unrealized.
      if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_get_origin(gw, &x, &y);
      return physical_position(x, y);
    });
  }
  vk::Result<PhysicalPosition> outer_position() override {
    return query<PhysicalPosition>([&] {
      int x = 0, y = 0;
      gtk_window_get_position(window_, &x, &y);
      return physical_position(x, y);
    });
  }
  vk::Result<Theme> theme() override {
    return query<Theme>([&] {
      // An override set through set_theme wins. Without one, the app-wide GTK preference decides.
      if (theme_) return *theme_;
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return dark ? Theme::Dark : Theme::Light;
    });
  }
  vk::Result<std::optional<Monitor>> current_monitor() override {
    // Locked outside the lambda because the monitor fallback inside needs the app.
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    return main([&]() -> vk::Result<std::optional<Monitor>> {
      GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
      GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
      // A window that is not yet realized, or has no monitor, falls back to the primary monitor.
      if (!m) return app->primary_monitor();
      GdkRectangle r{};
      gdk_monitor_get_geometry(m, &r);
      const int s = gdk_monitor_get_scale_factor(m);
      Monitor out;
      if (const char* model = gdk_monitor_get_model(m)) out.name = model;
      // GDK gives logical geometry, which is scaled by the monitor's integer factor. For example,
      // x=1920 at scale 2 gives 3840.
      out.position = {r.x * s, r.y * s};
      out.size = {static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)};
      out.scale_factor = s;
      return std::optional<Monitor>(out);
    });
  }

  vk::Result<void> set_size(Size size) override {
    return op([&] {
      // Physical sizes are divided by the window's scale. For example, 1600×1200 at scale 2
      // becomes 800×600, and each side is at least 1.
      const double k = size.unit == Size::Unit::Physical ? scale() : 1.0;
      const int w = std::max(1, static_cast<int>(size.width / k)), h = std::max(1, static_cast<int>(size.height / k));
      // A fixed-size window takes its size from its content, so the view's size request has to
      // move as well.
      if (!gtk_window_get_resizable(window_)) gtk_widget_set_size_request(view_->widget(), w, h);
      gtk_window_resize(window_, w, h);
    });
  }
  vk::Result<void> set_position(Position p) override {
    return op([&] {
      // Physical coordinates are divided by the scale and truncated. For example, x=101 at scale 2
      // moves to 50.
      const double k = p.unit == Position::Unit::Physical ? scale() : 1.0;
      gtk_window_move(window_, static_cast<int>(p.x / k), static_cast<int>(p.y / k));
    });
  }
  vk::Result<void> set_always_on_top(bool on) override {
    return op([&] {
      always_on_top_ = on;
      gtk_window_set_keep_above(window_, on);
    });
  }
  vk::Result<void> set_fullscreen(bool on) override {
    return op([&] {
      if (on)
        gtk_window_fullscreen(window_);
      else
        gtk_window_unfullscreen(window_);
    });
  }
  vk::Result<void> set_theme(std::optional<Theme> t) override {
    return op([&] {
      // GTK 3 has one preference for the whole application.
      static const gboolean system_dark = [] {
        gboolean d = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &d, nullptr);
        return d;
      }();
      theme_ = t;
      // GTK 3 has one setting for the whole app, so this changes every window. The event, however,
      // is only fired for this window.
      const gboolean dark = t ? (*t == Theme::Dark) : system_dark;
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
      WindowEvent ev;
      ev.kind = WindowEvent::Kind::ThemeChanged;
      ev.theme = dark ? Theme::Dark : Theme::Light;
      fire(ev);
    });
  }
  vk::Result<void> set_icon(const RgbaImage& icon) override {
    // Checked on the calling thread, before anything is queued. For example, 2×2 needs exactly 16
    // bytes, and width 0 is refused.
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4 || icon.width == 0)
      return vk::error("the icon's pixels do not match its size");
    return op([&] {
      GdkPixbuf* pb = pixbuf_from_rgba(icon);
      gtk_window_set_icon(window_, pb);
      g_object_unref(pb);
    });
  }
  vk::Result<void> set_decorations(bool on) override {
    return op([&] { gtk_window_set_decorated(window_, on); });
  }

  vk::Result<std::shared_ptr<WebView>> add_child_webview(const ChildWebviewConfig& c) override {
    auto app = app_.lock();
    if (!app) return vk::error("the application has ended");
    // The check and the insertion are both made on the main thread, the only thread that changes
    // the registries. No other insertion can fall between them.
    return main([&]() -> vk::Result<std::shared_ptr<WebView>> {
      if (c.label.empty()) return vk::error("a web view needs a label");
      {
        std::lock_guard lock(app->impl().reg_mu);
        // Labels must be unique across windows and web views alike.
        if (app->impl().webviews.count(c.label) || app->impl().windows.count(c.label))
          return vk::error("a web view labelled " + c.label + " already exists");
      }
      auto view = std::make_shared<GWebView>(*app, c.label, label_, true);
      // Child views use the partition of their own data folder and are never transparent.
      view->build(*app, app->impl().partition(c.data_directory), c.url, c.on_navigation, c.on_page_load, false);
      GtkWidget* w = view->widget();
      // Aligned to the overlay's start, so the margins below act as the view's x and y.
      gtk_widget_set_halign(w, GTK_ALIGN_START);
      gtk_widget_set_valign(w, GTK_ALIGN_START);
      gtk_widget_set_margin_start(w, static_cast<int>(c.bounds.x));
      gtk_widget_set_margin_top(w, static_cast<int>(c.bounds.y));
      gtk_widget_set_size_request(w, static_cast<int>(c.bounds.width), static_cast<int>(c.bounds.height));
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), w);
      gtk_widget_show(w);
      {
        std::lock_guard lock(app->impl().reg_mu);
        app->impl().webviews[c.label] = view;
        // The window remembers its children, so on_destroy can drop them along with its own view.
        children_.push_back(view);
      }
      return std::shared_ptr<WebView>(view);
    });
  }

  // Returns a copy, so the caller can iterate while the window changes its own list.
  std::vector<std::shared_ptr<GWebView>> children() const { return children_; }

 private:
  // GTK's integer scale factor, or 1 once the window is gone.
  double scale() const { return window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1.0; }
  PhysicalSize physical_size(int w, int h) const {
    const double s = scale();
    // Negative sizes are clamped to 0 before scaling. A size of -5 becomes 0.
    return {static_cast<std::uint32_t>(std::max(0, w) * s), static_cast<std::uint32_t>(std::max(0, h) * s)};
  }
  PhysicalPosition physical_position(int x, int y) const {
    const double s = scale();
    return {static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
  }

  template <class F>
  auto main(F&& f) -> decltype(f()) {
    using R = decltype(f());
    auto app = app_.lock();
    if (!app) return R(vk::error("the application has ended"));
    return app->call_main<R>([&]() -> R {
      // window_ is null once on_destroy has run. Calls made after that answer "window not found".
      if (!window_) return R(vk::error("window not found: " + label_));
      return f();
    });
  }
  template <class F>
  vk::Result<void> op(F&& f) {
    return main([&]() -> vk::Result<void> {
      f();
      return {};
    });
  }
  template <class T, class F>
  vk::Result<T> query(F&& f) {
    // Converts f's result to T inside the main-thread call.
    return main([&]() -> vk::Result<T> { return T(f()); });
  }

  void fire(WindowEvent& ev) {
    // Does nothing once the app has ended.
    if (auto app = app_.lock()) app->fire_window(*this, ev);
  }
  // Raises CloseRequested; answers whether the hook kept the window open.
  bool ask_close() {
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::CloseRequested;
    fire(ev);
    // Read after the event has passed through the hooks, which mark it to keep the window open.
    return ev.close_prevented();
  }

  void setup_drop() {
    // Files dropped on the page are reported as paths; the page itself never sees them.
    GtkWidget* target = view_->widget();
    // Only URI lists are accepted, and drops are copies.
    gtk_drag_dest_set(target, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(target);
    g_signal_connect(target, "drag-data-received", G_CALLBACK(&GWindow::on_drag_data), this);
    g_signal_connect(target, "drag-leave", G_CALLBACK(&GWindow::on_drag_leave), this);
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint,
                           guint time, gpointer self_ptr) {
    auto* self = static_cast<GWindow*>(self_ptr);
    // Stops the emission, so WebKit's own handler never passes the drop to the page.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::DragDrop;
    const double s = self->scale();
    // The drop point is in widget coordinates, scaled to physical pixels.
    ev.point = {x * s, y * s};
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
      for (gchar** u = uris; *u; ++u)
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
          ev.paths.emplace_back(path);
          g_free(path);
        }
      g_strfreev(uris);
    }
    // The drag succeeds only if at least one path was found. Nothing is deleted at the source.
    gtk_drag_finish(ctx, !ev.paths.empty(), FALSE, time);
    if (!ev.paths.empty()) self->fire(ev);
  }
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self_ptr) {
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::DragLeave;
    static_cast<GWindow*>(self_ptr)->fire(ev);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    // TRUE keeps the window open after a hook prevented the close.
    return static_cast<GWindow*>(self_ptr)->ask_close() ? TRUE : FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<GWindow*>(self_ptr);
    // Holds the window alive while window_gone erases the registry entry, which may be the last
    // strong reference.
    auto keep = self->shared_from_this();
    auto app = self->app_.lock();
    // The views are dropped before the window reference is released.
    for (auto& c : self->children_) c->drop();
    if (self->view_) self->view_->drop();
    // Disconnected first, so no handler can reach this window after the reference from build() is
    // released.
    g_signal_handlers_disconnect_by_data(self->window_, self);
    g_object_unref(self->window_);
    self->window_ = nullptr;
    // Unregisters the window and its views, fires Destroyed, and may end the loop.
    if (app) app->impl().window_gone(self->label_);
  }
  static gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer self_ptr) {
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Focused;
    // The same Focused event serves both directions. focused tells gaining from losing.
    ev.focused = e->in != 0;
    static_cast<GWindow*>(self_ptr)->fire(ev);
    return FALSE;
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self_ptr) {
    auto* self = static_cast<GWindow*>(self_ptr);
    // The size comes from the event, while the position is asked of the window. Both are converted
    // to physical pixels.
    const auto size = self->physical_size(e->width, e->height);
    int x = 0, y = 0;
    gtk_window_get_position(self->window_, &x, &y);
    const auto pos = self->physical_position(x, y);
    // Fires only on a change. The first configure after creation fires both events, because the
    // stored values start out default.
    if (!(size == self->last_size_)) {
      self->last_size_ = size;
      WindowEvent ev;
      ev.kind = WindowEvent::Kind::Resized;
      ev.size = size;
      self->fire(ev);
    }
    if (!(pos == self->last_position_)) {
      self->last_position_ = pos;
      WindowEvent ev;
      ev.kind = WindowEvent::Kind::Moved;
      ev.position = pos;
      self->fire(ev);
    }
    return FALSE;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self_ptr) {
    // Stored only. This state answers the maximized, minimized and fullscreen queries, and no
    // event is fired from here.
    static_cast<GWindow*>(self_ptr)->state_ = e->new_window_state;
    return FALSE;
  }
  static void on_scale(GObject*, GParamSpec*, gpointer self_ptr) {
    auto* self = static_cast<GWindow*>(self_ptr);
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::ScaleFactorChanged;
    // Reports the new scale together with the inner size converted at that scale.
    ev.scale_factor = self->scale();
    int w = 0, h = 0;
    gtk_window_get_size(self->window_, &w, &h);
    ev.size = self->physical_size(w, h);
    self->fire(ev);
  }

  std::weak_ptr<GtkApp> app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  std::shared_ptr<GWebView> view_;
  std::vector<std::shared_ptr<GWebView>> children_;
  // 0 until the first window-state event arrives.
  GdkWindowState state_ = GdkWindowState(0);
  bool always_on_top_ = false;
  std::optional<Theme> theme_;
  // The last size and position reported, used by on_configure to fire only on changes.
  PhysicalSize last_size_;
  PhysicalPosition last_position_;
};

// Removes the window, and every view whose window label matches, under the lock. page_gone and
// Destroyed run after the lock is released, so hooks can use the registries again.
void GtkApp::Impl::window_gone(const std::string& label) {
  std::shared_ptr<GWindow> w;
  std::vector<std::string> views;
  bool last = false;
  {
    std::lock_guard lock(reg_mu);
    auto it = windows.find(label);
    // A second call for the same label finds nothing and does nothing.
    if (it == windows.end()) return;
    w = it->second;
    windows.erase(it);
    for (auto v = webviews.begin(); v != webviews.end();) {
      if (v->second->window_label() == label) {
        views.push_back(v->first);
        v = webviews.erase(v);
      } else {
        ++v;
      }
    }
    // Decided while still holding the lock, so only the removal that empties the map asks the loop
    // to quit.
    last = windows.empty();
  }
  for (const auto& v : views) app.page_gone(v);
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Destroyed;
  app.fire_window(*w, ev);
  // As on any desktop: the loop ends with the last window.
  if (last) request_quit();
}

// One partition per folder, keyed by the folder's string. Two child views given the same folder
// share one context, and "" stands for the program's default.
Partition& GtkApp::Impl::partition(const std::optional<std::filesystem::path>& dir) {
  const std::string key = dir ? dir->string() : std::string();
  if (auto it = partitions.find(key); it != partitions.end()) return it->second;

  Partition p;
  // Only the default partition serves the program's schemes. A view with its own folder cannot
  // load zyr-app pages.
  p.program = !dir;
  std::string data_dir, cache_dir;
  if (dir) {
    data_dir = dir->string();
    // A chosen folder keeps its cache inside itself, in "cache".
    cache_dir = (*dir / "cache").string();
  } else {
    // The default partition stores under the app's local data folder, in "webview" and
    // "webview-cache". If that folder cannot be resolved, nothing is stored: the manager below is
    // ephemeral.
    auto base = app.path(BaseDir::AppLocalData);
    if (base) {
      data_dir = (base.value() / "webview").string();
      cache_dir = (base.value() / "webview-cache").string();
    }
  }
  WebKitWebsiteDataManager* manager =
      data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                         cache_dir.c_str(), nullptr);
  p.context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds the manager now, so the local reference is released.
  g_object_unref(manager);
  if (p.program) {
    // The packaged front-end and the program's own schemes: secure origins that may reach the local
    // proxy with CORS.
    auto serve = [](WebKitURISchemeRequest* request, gpointer data) {
      // The callback's data is this Impl, which must therefore outlive the context.
      auto* impl = static_cast<GtkApp::Impl*>(data);
      impl->app.serve_request(request);
    };
    webkit_web_context_register_uri_scheme(p.context, kAppScheme, serve, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(p.context);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAppScheme);
    // Every scheme the program registered is also handled here. Each is served through
    // serve_request, and serve_scheme picks the handler.
    for (const auto& s : app.scheme_names()) {
      webkit_web_context_register_uri_scheme(p.context, s.c_str(), serve, this, nullptr);
      webkit_security_manager_register_uri_scheme_as_secure(sec, s.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, s.c_str());
    }
  }
  // Stored by key, so later calls reuse this context.
  return partitions.emplace(key, p).first->second;
}

// ---- the app ------------------------------------------------------------------------------------

GtkApp::GtkApp(AppSpec parts, std::vector<std::string> scheme_names)
    : App(std::move(parts)), schemes_(std::move(scheme_names)), impl_(std::make_unique<Impl>(*this)) {
  // The constructing thread becomes the main thread. run() refuses to start on any other.
  impl_->main_id = std::this_thread::get_id();
  impl_->dialogs = make_dialogs(*this);
  impl_->opener = make_opener(*this);
  impl_->shortcuts = make_global_shortcuts(*this);
}

GtkApp::~GtkApp() = default;

bool GtkApp::on_main_thread() const { return std::this_thread::get_id() == impl_->main_id; }

bool GtkApp::exiting() const {
  std::lock_guard lock(impl_->loop_mu);
  // True from the end of gtk_main onward, or after setup has failed.
  return impl_->exiting || impl_->ended;
}

// Queues fn on the main loop and waits for it in 50 ms slices. Between slices it checks whether
// the app has started exiting, because the main thread may then be waiting on this very thread.
vk::Result<void> GtkApp::run_and_wait(const std::function<void()>& fn) {
  auto pending = std::make_shared<Pending>();
  pending->fn = fn;
  {
    std::lock_guard lock(impl_->loop_mu);
    // Refused before anything is queued once the app is exiting.
    if (impl_->exiting || impl_->ended) return vk::error("the application is exiting");
  }
  // The source owns this heap copy of the shared pointer, and the destroy notify deletes it. The
  // waiter keeps its own copy.
  auto* holder = new std::shared_ptr<Pending>(pending);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // Runs under mu, so a waiter that sets abandoned either sees fn finished or keeps it from
        // ever starting.
        auto& p = *static_cast<std::shared_ptr<Pending>*>(data);
        std::lock_guard lock(p->mu);
        if (!p->abandoned) {
          p->fn();
          p->done = true;
          p->cv.notify_all();
        }
        return G_SOURCE_REMOVE;
      },
      holder,
      [](gpointer data) {
        auto* h = static_cast<std::shared_ptr<Pending>*>(data);
        {
          std::lock_guard lock((*h)->mu);
          // Marks a source destroyed before fn ran, and wakes the waiter so it does not wait
          // forever.
          if (!(*h)->done) (*h)->dropped = true;
          (*h)->cv.notify_all();
        }
        delete h;
      });
  std::unique_lock lock(pending->mu);
  while (true) {
    // The predicate keeps spurious wake-ups from ending the wait.
    if (pending->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return pending->done || pending->dropped; })) {
      if (pending->done) return {};
      return vk::error("the application has ended");
    }
    // The main thread may now sit in the exit hook waiting for this very thread.
    if (exiting()) {
      // Set while mu is held. The idle callback then skips fn, whose references into this stack
      // frame are about to go stale.
      pending->abandoned = true;
      return vk::error("the application is exiting");
    }
  }
}

// Queues fn without waiting. Unlike run_and_wait it keeps accepting work after exiting is set,
// until ended, so tasks posted during the exit events still run in the drains.
vk::Result<void> GtkApp::post(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->loop_mu);
    if (impl_->ended) return vk::error("the event loop has ended");
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& f = *static_cast<std::function<void()>*>(data);
        try {
          // An exception is printed and goes no further, so one failing task does not stop the
          // loop.
          f();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "posted task failed: %s\n", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return {};
}

void GtkApp::exit(int code) {
  {
    std::lock_guard lock(impl_->loop_mu);
    // Only the first request counts. A later code is ignored.
    if (impl_->exit_asked) return;
    impl_->exit_asked = true;
    impl_->exit_code = code;
  }
  (void)post([this] { impl_->request_quit(); });
}

void GtkApp::restart() {
  {
    std::lock_guard lock(impl_->loop_mu);
    // Set even when an exit was already requested. The earlier exit code is kept either way.
    impl_->restart = true;
  }
  exit(0);
}

std::shared_ptr<Window> GtkApp::get_window(const std::string& label) {
  std::lock_guard lock(impl_->reg_mu);
  auto it = impl_->windows.find(label);
  // Answers null for an unknown label.
  return it == impl_->windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> GtkApp::windows() {
  std::lock_guard lock(impl_->reg_mu);
  std::vector<std::shared_ptr<Window>> out;
  // A snapshot copy. Windows created or closed afterwards do not change it.
  for (const auto& [label, w] : impl_->windows) out.push_back(w);
  return out;
}

std::shared_ptr<WebView> GtkApp::get_webview(const std::string& label) {
  std::lock_guard lock(impl_->reg_mu);
  auto it = impl_->webviews.find(label);
  // Returns both windows' own views and child views, which share one map.
  return it == impl_->webviews.end() ? nullptr : it->second;
}

vk::Result<std::shared_ptr<Window>> GtkApp::create_window(const WindowConfig& config) {
  return call_main<vk::Result<std::shared_ptr<Window>>>([&]() -> vk::Result<std::shared_ptr<Window>> {
    // An empty label is refused before anything is built.
    if (config.label.empty()) return vk::error("a window needs a label");
    {
      std::lock_guard lock(impl_->reg_mu);
      // A label already used by any window or web view is refused.
      if (impl_->windows.count(config.label) || impl_->webviews.count(config.label))
        return vk::error("a window labelled " + config.label + " already exists");
    }
    auto w = std::make_shared<GWindow>(*this, config.label);
    if (auto r = w->build(*this, config); !r) return vk::error(r.error());
    // The lock is held from here to the end, so other threads see the window and its own view
    // appear together.
    std::lock_guard lock(impl_->reg_mu);
    impl_->windows[config.label] = w;
    // The own view is registered under the window's label, so get_webview and deliver_event reach
    // it by that name.
    impl_->webviews[config.label] = w->own_view();
    return std::shared_ptr<Window>(w);
  });
}

namespace {
// Geometry in logical pixels, multiplied by the monitor's integer scale. For example, a 1920×1080
// monitor at scale 2 gives 3840×2160.
Monitor to_monitor(GdkMonitor* m) {
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  const int s = gdk_monitor_get_scale_factor(m);
  Monitor out;
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  out.position = {r.x * s, r.y * s};
  // Negative sides are clamped to 0 before the conversion to unsigned.
  out.size = {static_cast<std::uint32_t>(std::max(0, r.width * s)), static_cast<std::uint32_t>(std::max(0, r.height * s))};
  out.scale_factor = s;
  return out;
}
}  // namespace

vk::Result<std::vector<Monitor>> GtkApp::available_monitors() {
  return call_main<vk::Result<std::vector<Monitor>>>([&]() -> vk::Result<std::vector<Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return vk::error("no display");
    std::vector<Monitor> out;
    // Lists every monitor in GDK's order.
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(to_monitor(gdk_display_get_monitor(d, i)));
    return out;
  });
}

vk::Result<std::optional<Monitor>> GtkApp::primary_monitor() {
  return call_main<vk::Result<std::optional<Monitor>>>([&]() -> vk::Result<std::optional<Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return vk::error("no display");
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // Servers without RandR output names (Xvfb) mark none as primary: take the first.
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    // No monitor at all gives an empty result, not an error.
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(m));
  });
}

double GtkApp::primary_scale() {
  auto m = primary_monitor();
  // Falls back to 1.0 when there is no display or no monitor.
  return (m && *m) ? (*m)->scale_factor : 1.0;
}

vk::Result<std::shared_ptr<Menu>> GtkApp::create_menu(const std::vector<MenuEntry>& entries) {
  return make_menu(*this, entries);
}

vk::Result<std::shared_ptr<TrayIcon>> GtkApp::create_tray(TrayConfig config) {
  {
    std::lock_guard lock(impl_->reg_mu);
    // The id must be unique. The check and the later insertion take the lock separately.
    for (const auto& t : impl_->trays)
      if (t->id == config.id) return vk::error("a tray icon with id " + config.id + " already exists");
  }
  auto entry = std::make_shared<TrayEntry>();
  entry->id = config.id;
  entry->on_menu_event = config.on_menu_event;
  auto r = make_tray(*this, std::move(config));
  // The entry is registered only when the tray was made, so a failed tray never receives menu
  // events.
  if (r) add_tray(entry);
  return r;
}

void GtkApp::add_tray(std::shared_ptr<TrayEntry> tray) {
  std::lock_guard lock(impl_->reg_mu);
  impl_->trays.push_back(std::move(tray));
}

void GtkApp::dispatch_menu_event(const std::string& id) {
  std::vector<std::shared_ptr<TrayEntry>> trays;
  {
    std::lock_guard lock(impl_->reg_mu);
    // Copied under the lock, then called outside it, so a handler can itself create trays.
    trays = impl_->trays;
  }
  for (auto& t : trays)
    if (t->on_menu_event) t->on_menu_event(handle(), id);
}

// Main thread only, like dialogs_open. run() cancels any dialog still listed once the loop ends.
void GtkApp::track_dialog(GtkWidget* dialog) { impl_->dialogs_open.push_back(dialog); }
void GtkApp::untrack_dialog(GtkWidget* dialog) {
  auto& v = impl_->dialogs_open;
  // Removes every copy of the pointer. An untracked pointer changes nothing.
  v.erase(std::remove(v.begin(), v.end(), dialog), v.end());
}

Dialogs& GtkApp::dialogs() { return *impl_->dialogs; }
Opener& GtkApp::opener() { return *impl_->opener; }
GlobalShortcuts& GtkApp::global_shortcuts() { return *impl_->shortcuts; }

// Answers both the app scheme and the program's schemes. Every request ends either in a full
// in-memory response or in a not-found error.
void GtkApp::serve_request(WebKitURISchemeRequest* request) {
  const std::string scheme = webkit_uri_scheme_request_get_scheme(request);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  SchemeResponse res;
  if (scheme == kAppScheme) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<Asset> asset;
    const auto& resolve = context().assets;
    if (resolve) {
      try {
        // An empty path asks for "/". A resolver that throws is treated like a missing asset.
        asset = resolve(path && *path ? path : "/");
      } catch (const std::exception& e) {
        std::fprintf(stderr, "asset resolver failed: %s\n", e.what());
      }
    }
    if (asset) {
      res.body = std::move(asset->bytes);
      res.headers.push_back({"Content-Type", asset->mime_type});
      // The CSP header is added only to HTML, and only when a policy is configured.
      if (asset->mime_type.starts_with("text/html") && !context().csp.empty())
        res.headers.push_back({"Content-Security-Policy", context().csp});
    } else {
      // A missing asset, a missing resolver and a failed resolver all answer 404 with the text
      // "not found".
      res.status = 404;
      res.headers.push_back({"Content-Type", "text/plain"});
      const std::string text = "not found";
      res.body.assign(text.begin(), text.end());
    }
  } else {
    SchemeRequest req;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // Falls back to GET when WebKit reports no method.
    req.method = method ? method : "GET";
    req.uri = uri;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter it;
      soup_message_headers_iter_init(&it, h);
      const char* name = nullptr;
      const char* value = nullptr;
      while (soup_message_headers_iter_next(&it, &name, &value)) req.headers.emplace_back(name, value);
    }
    auto r = serve_scheme(scheme, req);
    // When no handler answers, the request fails as a not-found I/O error and no HTTP response is
    // sent.
    if (!r) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no handler for this scheme");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    res = std::move(*r);
  }
  // The body is copied into the GBytes, so res may go away before WebKit reads the stream.
  GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : res.headers) {
    // The content type is set on the response and also sent as a header.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only local references are released. The request holds what it still needs.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Finds the view under the lock and releases the lock before evaluating. The script is posted, so
// a worker delivering an event never waits on the main thread.
vk::Result<void> GtkApp::deliver_event(const std::string& webview_label, const EventMessage& message) {
  std::shared_ptr<GWebView> view;
  {
    std::lock_guard lock(impl_->reg_mu);
    auto it = impl_->webviews.find(webview_label);
    if (it != impl_->webviews.end()) view = it->second;
  }
  if (!view) return vk::error("web view not found: " + webview_label);
  return view->eval_later(event_script(message.event, message.payload_json, message.handlers));
}

namespace {

// The process's own arguments, NUL-separated as the kernel stores them. An unreadable file gives
// an empty list, which later rules out a restart.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  std::string arg;
  while (std::getline(in, arg, '\0')) argv.push_back(arg);
  return argv;
}

}  // namespace

int GtkApp::run() {
  if (!on_main_thread()) {
    std::fprintf(stderr, "the app must run on the thread that built it\n");
    // 101 means the app did not run at all. Setup failure answers the same.
    return 101;
  }
  const std::vector<std::string> argv = own_command_line();

  // A second launch hands over and ends before any window exists.
  for (const auto& p : plugins()) {
    auto* si = std::get_if<plugin::SingleInstance>(&p);
    if (!si) continue;
    // The directory is named after the package identifier, or "webshell" when the identifier is
    // empty.
    auto dir = private_runtime_dir(package_info().identifier.empty() ? "webshell" : package_info().identifier);
    if (!dir) {
      std::fprintf(stderr, "single instance disabled: %s\n", dir.error().c_str());
      break;
    }
    char cwd_buf[4096];
    // A working directory longer than the buffer is sent as "".
    Handover self{argv, ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : ""};
    std::weak_ptr<GtkApp> weak = std::static_pointer_cast<GtkApp>(shared_from_this());
    auto callback = si->callback;
    auto role = SingleInstance::acquire(
        *dir, self,
        [weak, callback](Handover h) {
          auto app = weak.lock();
          if (!app || !callback) return;
          (void)app->post([weak, callback, h = std::move(h)] {
            if (auto a = weak.lock()) callback(a, h.argv, h.cwd);
          });
        },
        impl_->single_instance);
    if (!role) {
      std::fprintf(stderr, "single instance disabled: %s\n", role.error().c_str());
    } else if (*role == SingleInstance::Role::Secondary) {
      return 0;
    }
    break;
  }

  {
    std::lock_guard lock(impl_->loop_mu);
    // Set before start(), so a quit requested while hooks run in setup is honoured once the loop
    // starts.
    impl_->loop_running = true;
  }
  auto started = start();
  if (!started) {
    report_setup_failure(started.error());
    {
      std::lock_guard lock(impl_->loop_mu);
      // Both flags are set, so nothing more can be waited for or posted after a failed setup.
      impl_->exiting = impl_->ended = true;
    }
    if (impl_->single_instance) impl_->single_instance->release();
    return 101;
  }
  // An exit asked for during setup is already posted and ends this loop at once.
  gtk_main();

  std::optional<int> code;
  {
    std::lock_guard lock(impl_->loop_mu);
    // From here run_and_wait refuses new work and gives up on waits, while post still accepts
    // tasks for the drains below.
    impl_->exiting = true;
    code = impl_->exit_code;
  }
  // Dialogs still open answer "cancelled" so their workers go on.
  for (GtkWidget* d : std::vector<GtkWidget*>(impl_->dialogs_open)) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  // ExitRequested carries the code from exit(), which is empty when the last window closed.
  fire_run_event(RunEvent{RunEvent::Kind::ExitRequested, code});
  // Runs every source that is ready, without blocking, so work posted by the hooks is done before
  // posting stops.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  bool restart = false;
  {
    std::lock_guard lock(impl_->loop_mu);
    // From here post() refuses as well. Only sources already queued still run in the last drain.
    impl_->ended = true;
    restart = impl_->restart;
  }
  fire_run_event(RunEvent{RunEvent::Kind::Exit, code});
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (impl_->single_instance) impl_->single_instance->release();
  // Stdio is flushed first because exec discards unwritten buffers. execv returns only on failure,
  // and then the normal exit code is returned.
  if (restart && !argv.empty()) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);
    ::execv("/proc/self/exe", args.data());
    std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
  }
  return code.value_or(0);
}

// ---- backend ------------------------------------------------------------------------------------

namespace {

// Builds the GTK app only after GTK has started on an X11 display.
class GtkBackend : public Backend {
 public:
  vk::Result<AppHandle> build(AppSpec parts) override {
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      // The error tells an unset DISPLAY apart from a display that could not be opened.
      return vk::error(display && *display ? std::string("cannot open the display ") + display
                                           : std::string("no display: DISPLAY is not set"));
    }
    // The backend relies on X11: set_focus, for example, asks the X server for its time.
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default()))
      return vk::error("the GTK backend needs an X11 display");
    std::vector<std::string> schemes;
    // Only the scheme names are kept here. partition() registers each of them on the default
    // context.
    for (const auto& [name, handler] : parts.schemes) schemes.push_back(name);
    return AppHandle(std::make_shared<GtkApp>(std::move(parts), std::move(schemes)));
  }
};

}  // namespace

std::shared_ptr<Backend> backend() { return std::make_shared<GtkBackend>(); }

}  // namespace webshell::gtk
