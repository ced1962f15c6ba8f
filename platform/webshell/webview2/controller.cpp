/*
 * Creates one WebView2 controller asynchronously and serves a hosted view through it. create()
 * asks the environment for a controller, and created() receives it, applies the settings queued so
 * far, installs every event hook through listen(), then sets webview_, loads the start URL and
 * replays the queued web view calls. Until webview_ is set, navigation, script and history calls
 * wait in pending_, and setting changes wait in pending_settings_ until controller_ is set. fail()
 * and close() share the same teardown, and afterwards takes_calls() refuses every call. View holds
 * the ViewCore through a shared pointer, forwards each call to it and closes it when destroyed.
 */
#include "view.hpp"

#include <vk/win32_text.hpp>

#include <cstdio>
#include <utility>

namespace webshell::webview2 {
namespace {

std::string to_uri(const WebviewUrl& url, const std::string& app_scheme) {
  if (url.kind != WebviewUrl::Kind::App) return url.value;
  std::string path = url.value;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return app_scheme + "://localhost/" + path;
}

// A hook the engine refused: the view cannot keep its rules.
vk::Result<void> hooked(HRESULT hr, const char* what) {
  // Turns a refused registration into an error that names the hook. listen() stops at the first
  // such error, so the hooks after it are never added.
  if (FAILED(hr)) return hr_error(hr, std::string("the engine refused the hook for ") + what);
  return {};
}

// Adds `fn` as the handler of one of `on`'s events, through that event's `add` method (which names the
// handler's interface); a refusal is an error, as in hooked().
template <class On, class Target, class Handler, class Fn>
vk::Result<void> hook(On* on, HRESULT (STDMETHODCALLTYPE Target::*add)(Handler*, EventRegistrationToken*),
                      const IID& iid, Fn&& fn, const char* what) {
  EventRegistrationToken token{};
  // The registration token is not kept, so nothing here ever removes the handler.
  return hooked((on->*add)(callback<Handler>(iid, std::forward<Fn>(fn)).get(), &token), what);
}

}  // namespace

// A data URL is kept as given, before to_uri, which leaves it unchanged anyway.
ViewCore::ViewCore(std::shared_ptr<Shared> shared, ViewConfig config)
    : shared_(std::move(shared)), config_(std::move(config)) {
  if (config_.url.kind == WebviewUrl::Kind::Data) program_data_url_ = config_.url.value;
  start_url_ = to_uri(config_.url, shared_->app_scheme);
}

// The outcome arrives later in created(); only a failure of the request itself is handled here, at
// the end.
void ViewCore::create() {
  auto env = shared_->environment;
  // The completion handler holds the view weakly, so a view that is already destroyed is not kept
  // alive by a controller that is still pending.
  std::weak_ptr<ViewCore> weak = weak_from_this();
  auto done = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [weak](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
        if (auto self = weak.lock()) {
          self->created(hr, controller);
        } else if (controller != nullptr) {
          // Without this, a controller that arrives after its view is gone would stay open with no
          // owner.
          controller->Close();  // closed before it was made
        }
        return S_OK;
      });
  HRESULT hr = S_OK;
  if (config_.data_directory) {
    // A storage partition is a profile of its own; never the program's storage.
    auto env10 = env.as<ICoreWebView2Environment10>(IID_ICoreWebView2Environment10);
    if (!env10) return fail("the WebView2 Runtime is too old for storage partitions; update the WebView2 Runtime");
    Com<ICoreWebView2ControllerOptions> options;
    hr = env10->CreateCoreWebView2ControllerOptions(options.put());
    if (SUCCEEDED(hr)) hr = options->put_ProfileName(profile_name(*config_.data_directory).c_str());
    // Only the options path sets a profile name; without a data directory the controller is
    // created in the environment's default profile.
    if (SUCCEEDED(hr)) hr = env10->CreateCoreWebView2ControllerWithOptions(config_.parent, options.get(), done.get());
  } else {
    hr = env->CreateCoreWebView2Controller(config_.parent, done.get());
  }
  if (FAILED(hr)) fail(hr_text(hr));
}

// Acts only on the first failure, and never after close(). The queued calls are dropped, and from
// then on takes_calls() answers with failed_.
void ViewCore::fail(const std::string& why) {
  if (closed_ || failed_) return;
  std::fprintf(stderr, "cannot create the web view %s: %s\n", config_.label.c_str(), why.c_str());
  failed_ = "the web view " + config_.label + " could not be made: " + why;
  pending_.clear();
  pending_settings_.clear();
  if (controller_) controller_->Close();
  controller_ = nullptr;
  webview_ = nullptr;
}

// Checks run in a fixed order: closed, then failed, then the queue limit. The limit applies only
// while webview_ is unset. `waiting` is the size of the queue the caller is about to add to, so
// once it holds kMaxWaitingCalls entries the next call is refused. url() passes 0, so it is never
// refused by the limit.
vk::Result<void> ViewCore::takes_calls(std::size_t waiting) const {
  if (closed_) return vk::error("web view not found: " + config_.label);
  if (failed_) return vk::error(*failed_);
  if (!webview_ && waiting >= kMaxWaitingCalls)
    return vk::error("the web view " + config_.label + " is still being made and already holds " +
                     std::to_string(waiting) + " calls; try again once it has loaded");
  return {};
}

void ViewCore::place(const RECT& bounds) {
  // The bounds are stored even when a controller exists, so created() can apply the latest ones.
  config_.bounds = bounds;
  if (controller_) controller_->put_Bounds(bounds);
}

void ViewCore::set_visible(bool visible) {
  config_.visible = visible;
  if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
}

void ViewCore::take_focus() {
  if (controller_) {
    controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  } else {
    // With no controller yet, focus is only recorded, and created() moves it once the view exists.
    config_.focused = true;
  }
}

void ViewCore::parent_moved() {
  if (controller_) controller_->NotifyParentWindowPositionChanged();
}

// A queued op runs later in created(), and its HRESULT is not reported there. Only an op that runs
// now can return the engine's refusal.
vk::Result<void> ViewCore::with_webview(std::function<HRESULT(ICoreWebView2*)> op) {
  VK_TRY(takes_calls(pending_.size()));
  if (!webview_) {
    pending_.push_back(std::move(op));
    return {};
  }
  const HRESULT hr = op(webview_.get());
  if (FAILED(hr)) return hr_error(hr, "the web view refused");
  return {};
}

vk::Result<std::string> ViewCore::url() {
  VK_TRY(takes_calls(0));
  // Before creation, this answers the last queued navigation, or else the start URL, matching what
  // the view will load.
  if (!webview_) return pending_url_.empty() ? start_url_ : pending_url_;
  LPWSTR source = nullptr;
  const HRESULT hr = webview_->get_Source(&source);
  if (FAILED(hr)) return hr_error(hr, "the web view refused");
  return vk::text::narrow(take_string(source));
}

vk::Result<void> ViewCore::navigate(const std::string& url) {
  // Read before the call, because pending_url_ must be recorded only when the navigation was
  // actually queued, not when it ran at once or was refused.
  const bool waiting = !webview_;
  VK_TRY(with_webview([u = wide(url)](ICoreWebView2* w) { return w->Navigate(u.c_str()); }));
  if (waiting) pending_url_ = url;
  return {};
}

vk::Result<void> ViewCore::setting(std::function<HRESULT(ICoreWebView2Settings*)> change) {
  VK_TRY(takes_calls(pending_settings_.size()));
  // Settings wait only for controller_, not webview_. Between those two steps in created(),
  // settings apply at once while other calls still queue.
  if (!controller_) {
    pending_settings_.push_back(std::move(change));
    return {};
  }
  return apply_settings({change});
}

// The core web view from the controller, its settings, then each change in order: a failed step before
// the changes ends it; a failed change is reported and the next one still made.
vk::Result<void> ViewCore::apply_settings(const std::vector<Change>& changes) {
  // The core web view is fetched again from the controller on each call rather than taken from
  // webview_, so this also works before webview_ is set.
  Com<ICoreWebView2> webview;
  HRESULT hr = controller_->get_CoreWebView2(webview.put());
  if (FAILED(hr) || !webview) return hr_error(FAILED(hr) ? hr : E_FAIL, "no core web view");
  Com<ICoreWebView2Settings> settings;
  hr = webview->get_Settings(settings.put());
  if (FAILED(hr) || !settings) return hr_error(FAILED(hr) ? hr : E_FAIL, "no settings");
  vk::Result<void> out;
  for (const auto& change : changes)
    if (hr = change(settings.get()); FAILED(hr) && out) out = hr_error(hr, "the setting was refused");
  return out;
}

void ViewCore::created(HRESULT hr, ICoreWebView2Controller* controller) {
  // A controller that arrives after close() or after the shared state stopped is closed at once
  // and never used.
  if (closed_ || shared_->stopped) {
    if (controller != nullptr) controller->Close();
    return;
  }
  if (FAILED(hr) || controller == nullptr) return fail(hr_text(FAILED(hr) ? hr : E_FAIL));
  controller_ = Com<ICoreWebView2Controller>(controller);
  Com<ICoreWebView2> webview;
  hr = controller_->get_CoreWebView2(webview.put());
  if (FAILED(hr) || !webview) return fail("no core web view: " + hr_text(FAILED(hr) ? hr : E_FAIL));
  controller_->put_Bounds(config_.bounds);
  controller_->put_IsVisible(config_.visible ? TRUE : FALSE);
  // Files dropped on a program view reach the window through the glue; pages of others get none.
  if (!config_.program_view)
    if (auto c4 = controller_.as<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4))
      c4->put_AllowExternalDrop(FALSE);
  if (config_.transparent)
    if (auto c2 = controller_.as<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2))
      c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0, 0, 0, 0});
  // Pages the program does not own get no developer tools.
  if (!config_.program_view)
    pending_settings_.insert(pending_settings_.begin(),
                             [](ICoreWebView2Settings* s) { return s->put_AreDevToolsEnabled(FALSE); });
  // The changes asked for so far, through one settings object.
  if (!pending_settings_.empty()) (void)apply_settings(pending_settings_);
  pending_settings_.clear();
  // Every hook is in place before the first load; a view without one of them is never loaded.
  if (auto heard = listen(webview.get()); !heard) return fail(heard.error());
  webview_ = webview;
  // The start URL loads before the queued ops replay, so a navigation queued during creation
  // replaces it.
  webview_->Navigate(wide(start_url_).c_str());
  auto ops = std::move(pending_);
  // The moved-from vector is cleared so that pending_ is certainly empty.
  pending_.clear();
  for (auto& op : ops) op(webview_.get());
  if (config_.focused) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

vk::Result<void> ViewCore::listen(ICoreWebView2* webview) {
  std::weak_ptr<ViewCore> weak = weak_from_this();
  // Each handler holds the view weakly and does nothing once it is closed.
  auto live = [weak]() -> std::shared_ptr<ViewCore> {
    auto self = weak.lock();
    // A handler that fires after close() gets null here and does nothing.
    return self && !self->closed_ ? self : nullptr;
  };
  if (config_.program_view) {
    VK_TRY(hooked(webview->AddScriptToExecuteOnDocumentCreated(wide(shared_->glue).c_str(), nullptr), "the page glue"));
    VK_TRY(hook(webview, &ICoreWebView2::add_WebMessageReceived, IID_ICoreWebView2WebMessageReceivedEventHandler,
                [live](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                  auto self = live();
                  return self ? self->on_message(args) : S_OK;
                },
                "page messages"));
    // One filter per program scheme, so requests for those schemes reach the WebResourceRequested
    // hook added below.
    for (const auto& s : shared_->schemes)
      VK_TRY(hooked(webview->AddWebResourceRequestedFilter(wide(s + "://*").c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
                    "the program's schemes"));
  }
  if (config_.refuse_local_ports) {
    // Every load of every kind, workers' too where the runtime can say so. WebSocket handshakes never
    // reach this hook: for them the proxy's Host check and the sidecar's credential are the guard.
    if (auto w22 = Com<ICoreWebView2>(webview).as<ICoreWebView2_22>(IID_ICoreWebView2_22)) {
      // The request-source-kinds form is used only where the runtime offers ICoreWebView2_22;
      // otherwise the plain filter covers every context but not the source kinds.
      VK_TRY(hooked(w22->AddWebResourceRequestedFilterWithRequestSourceKinds(
                        L"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL),
                    "every load"));
    } else {
      VK_TRY(hooked(webview->AddWebResourceRequestedFilter(L"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL), "every load"));
    }
    VK_TRY(hook(webview, &ICoreWebView2::add_FrameNavigationStarting, IID_ICoreWebView2NavigationStartingEventHandler,
                [live](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                  auto self = live();
                  return self ? self->on_navigation(args, false) : S_OK;
                },
                "frame navigations"));
  }
  // The resource handler is added only when one of the filters above was registered for it.
  if (config_.program_view || config_.refuse_local_ports) {
    VK_TRY(hook(webview, &ICoreWebView2::add_WebResourceRequested, IID_ICoreWebView2WebResourceRequestedEventHandler,
                [live](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                  auto self = live();
                  return self ? self->on_resource(args) : S_OK;
                },
                "requests"));
  }
  VK_TRY(hook(webview, &ICoreWebView2::add_NavigationStarting, IID_ICoreWebView2NavigationStartingEventHandler,
              [live](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                auto self = live();
                return self ? self->on_navigation(args, true) : S_OK;
              },
              "navigations"));
  VK_TRY(hook(webview, &ICoreWebView2::add_ContentLoading, IID_ICoreWebView2ContentLoadingEventHandler,
              [live](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                if (auto self = live()) self->on_new_document();
                return S_OK;
              },
              "new documents"));
  VK_TRY(hook(webview, &ICoreWebView2::add_NavigationCompleted, IID_ICoreWebView2NavigationCompletedEventHandler,
              [live](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
                // The URL of the finished load is read from the engine when the event arrives;
                // source() answers empty if it cannot be read.
                if (auto self = live()) self->page_load(PageLoadEvent::Kind::Finished, self->source());
                return S_OK;
              },
              "finished loads"));
  // Pages never open windows of their own; the opener's script sends external links to the system.
  VK_TRY(hook(webview, &ICoreWebView2::add_NewWindowRequested, IID_ICoreWebView2NewWindowRequestedEventHandler,
              [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { return args->put_Handled(TRUE); },
              "new windows"));
  // No page is granted a permission (camera, location, notifications, clipboard reads...).
  VK_TRY(hook(webview, &ICoreWebView2::add_PermissionRequested, IID_ICoreWebView2PermissionRequestedEventHandler,
              [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                return args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
              },
              "permissions"));
  // Nor hand URLs of other schemes to other programs: links to the system go through the opener.
  if (auto w18 = Com<ICoreWebView2>(webview).as<ICoreWebView2_18>(IID_ICoreWebView2_18)) {
    VK_TRY(hook(w18.get(), &ICoreWebView2_18::add_LaunchingExternalUriScheme,
                IID_ICoreWebView2LaunchingExternalUriSchemeEventHandler,
                [](ICoreWebView2*, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
                  return args->put_Cancel(TRUE);
                },
                "other programs' schemes"));
  }
  // Downloads from any page go where the program says, never over a file of the user's where the
  // engine would put them by itself.
  if (auto w4 = Com<ICoreWebView2>(webview).as<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    VK_TRY(hook(w4.get(), &ICoreWebView2_4::add_DownloadStarting, IID_ICoreWebView2DownloadStartingEventHandler,
                [live](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                  auto self = live();
                  // Once the view has closed, a download is cancelled rather than left to the
                  // engine's default handling.
                  return self ? self->on_download(args) : args->put_Cancel(TRUE);
                },
                "downloads"));
  }
  return {};
}

// Answers an empty string when there is no web view or the engine refuses, never an error.
std::string ViewCore::source() {
  LPWSTR s = nullptr;
  if (!webview_ || FAILED(webview_->get_Source(&s))) return {};
  return vk::text::narrow(take_string(s));
}

// Calling this again has no effect. Unlike fail(), it sets closed_, so later calls get "web view
// not found" and handlers do nothing.
void ViewCore::close() {
  if (closed_) return;
  closed_ = true;
  pending_.clear();
  pending_settings_.clear();
  if (controller_) controller_->Close();
  controller_ = nullptr;
  webview_ = nullptr;
}

namespace {

class View final : public HostedView {
 public:
  explicit View(std::shared_ptr<ViewCore> core) : core_(std::move(core)) {}
  // Destroying the View closes the core even while other shared owners of it remain.
  ~View() override { core_->close(); }
  void place(const RECT& bounds) override { core_->place(bounds); }
  void set_visible(bool visible) override { core_->set_visible(visible); }
  void take_focus() override { core_->take_focus(); }
  void parent_moved() override { core_->parent_moved(); }
  vk::Result<void> eval(const std::string& script) override {
    // Invalid UTF-8 is refused before anything is queued, so a bad script never waits in pending_.
    auto text = vk::text::widen(script);
    if (!text) return vk::error("the script is not UTF-8");
    return core_->with_webview(
        [s = std::move(*text)](ICoreWebView2* w) { return w->ExecuteScript(s.c_str(), nullptr); });
  }
  vk::Result<void> navigate(const std::string& url) override {
    // The URL is only checked here; the core converts it again itself.
    if (!vk::text::widen(url)) return vk::error("the URL is not UTF-8");
    return core_->navigate(url);
  }
  vk::Result<std::string> url() override { return core_->url(); }
  vk::Result<void> reload() override {
    return core_->with_webview([](ICoreWebView2* w) { return w->Reload(); });
  }
  vk::Result<void> go_back() override {
    return core_->with_webview([](ICoreWebView2* w) { return w->GoBack(); });
  }
  vk::Result<void> go_forward() override {
    return core_->with_webview([](ICoreWebView2* w) { return w->GoForward(); });
  }
  vk::Result<void> set_devtools_enabled(bool enabled) override {
    return core_->setting([enabled](ICoreWebView2Settings* s) { return s->put_AreDevToolsEnabled(enabled); });
  }
  vk::Result<void> set_default_context_menu_enabled(bool enabled) override {
    return core_->setting(
        [enabled](ICoreWebView2Settings* s) { return s->put_AreDefaultContextMenusEnabled(enabled); });
  }
  vk::Result<void> run_editing_command(EditingCommand command) override {
    // WebView2 has no editing call of its own: the page's document runs it.
    static const char* const names[] = {"copy", "cut", "paste", "selectAll", "undo", "redo"};
    // The enum's value indexes names, so the table must stay in the order of EditingCommand's
    // enumerators. For example, command 2 runs document.execCommand('paste').
    const std::wstring script = wide(std::string("document.execCommand('") + names[static_cast<int>(command)] + "')");
    return core_->with_webview([script](ICoreWebView2* w) { return w->ExecuteScript(script.c_str(), nullptr); });
  }
  void close() override { core_->close(); }

 private:
  std::shared_ptr<ViewCore> core_;
};

}  // namespace

// The caller owns the returned View, and the core may be shared with others.
std::unique_ptr<HostedView> hosted_view(std::shared_ptr<ViewCore> core) {
  return std::make_unique<View>(std::move(core));
}

}  // namespace webshell::webview2
