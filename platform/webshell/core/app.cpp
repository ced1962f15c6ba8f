/*
 * Builds and runs a webshell application. Builder collects plugins, scheme handlers, hooks and the
 * invoke handler into AppParts and gives them to a backend, which constructs the App. App routes
 * events to webviews through an EventHub and passes calls to a CommandChannel. It tracks each
 * webview's documents as PageLife objects under pages_mu_, so that when a document or webview
 * goes, its channel work, resources and updater state are ended with it. It also resolves
 * environment variables and base directories per platform, and runs user hooks through guarded,
 * labelled by hook name.
 */
#include <webshell/app.hpp>

#include <webshell/guarded.hpp>

#include "channel.hpp"
#include "events.hpp"
#ifdef _WIN32
#include "windows/folders.hpp"
#endif

#include <vk/text.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <system_error>

namespace webshell {
namespace {

// 32 hex digits from std::random_device. document_gone compares a notice's key with this one and
// ignores notices that lack it.
std::string new_call_key() {
  std::random_device rd;
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 32; ++i) key += kHex[rd() % 16];
  return key;
}

}  // namespace

// ---- Builder ------------------------------------------------------------------------------------

Builder::Builder(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {
  // Each builder starts with its own registry; build() seals it before the backend sees the parts.
  parts_.states = std::make_shared<StateRegistry>();
}

Builder& Builder::plugin(Plugin p) {
  parts_.plugins.push_back(std::move(p));
  return *this;
}

// Registering a scheme again replaces the earlier handler; the hook setters below likewise keep
// only the last one given.
Builder& Builder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  parts_.schemes[std::move(scheme)] = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_.setup = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  parts_.window_event = std::move(hook);
  return *this;
}

Builder& Builder::on_run_event(RunEventHook hook) {
  parts_.run_event = std::move(hook);
  return *this;
}

Builder& Builder::on_download(DownloadHook hook) {
  parts_.download = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_.invoke = std::move(handler);
  return *this;
}

vk::Result<AppHandle> Builder::build(Context context) {
  if (!backend_) return vk::error("no shell backend");
  parts_.context = std::move(context);
  parts_.states->seal();
  // backend_ is moved out, so a Builder builds once: a second build() finds no backend and returns
  // the error above.
  auto backend = std::move(backend_);
  return backend->build(std::move(parts_));
}

// ---- App ----------------------------------------------------------------------------------------

App::App(AppParts parts)
    : parts_(std::move(parts)), events_(std::make_unique<EventHub>()), channel_(std::make_unique<CommandChannel>(*this)),
      resources_(std::make_shared<ResourceTable>()) {
  // Parts that did not come through a Builder may lack a registry; one is made here, and it is
  // sealed either way.
  if (!parts_.states) parts_.states = std::make_shared<StateRegistry>();
  parts_.states->seal();
  call_key_ = new_call_key();
}

App::~App() = default;

const std::string& App::call_key() const { return call_key_; }

std::optional<std::string> App::plugin_config(const std::string& plugin_name) const {
  // The whole context JSON is reparsed on each call, without exceptions (the false argument).
  // Malformed or non-object config and an absent name both give nullopt; otherwise the plugin's
  // entry is returned re-serialized.
  auto all = nlohmann::json::parse(parts_.context.plugin_config_json, nullptr, false);
  if (!all.is_object()) return std::nullopt;
  auto it = all.find(plugin_name);
  if (it == all.end()) return std::nullopt;
  return it->dump();
}

std::shared_ptr<UpdaterPlugin> App::updater() const {
  // The first Updater plugin in registration order is used.
  for (const auto& p : parts_.plugins)
    if (auto* u = std::get_if<plugin::Updater>(&p)) return u->impl;
  return nullptr;
}

vk::Result<void> App::emit(const std::string& event, const std::string& payload_json) {
  return emit_routed(std::nullopt, event, payload_json);
}

vk::Result<void> App::emit_to(const std::string& label, const std::string& event, const std::string& payload_json) {
  return emit_routed(label, event, payload_json);
}

vk::Result<void> App::emit_routed(const std::optional<std::string>& label, const std::string& event,
                                  const std::string& payload_json, bool payload_read) {
  // An empty payload is sent as JSON null. payload_read lets a caller skip the syntax check for
  // text already known to be JSON. emit passes no label and emit_to passes one, and route uses the
  // label to choose receivers.
  if (!valid_event_name(event)) return vk::error("invalid event name: " + event);
  const std::string payload = payload_json.empty() ? std::string("null") : payload_json;
  if (!payload_read && !nlohmann::json::accept(payload)) return vk::error("invalid event payload for " + event);
  vk::Result<void> first;
  for (const auto& [webview, message] : events_->route(event, payload, label)) {
    auto r = deliver_event(webview, message);
    // Every receiver is still tried after a failure. first starts out ok, so only the first
    // failure is kept and returned.
    if (!r && first) first = r.failure();
  }
  return first;
}

#ifdef _WIN32
std::optional<std::string> App::env(const std::string& name) const { return windows::env(name); }

vk::Result<std::filesystem::path> App::path(BaseDir dir) const {
  return windows::folder(dir, package_info().identifier);
}
#else
std::optional<std::string> App::env(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

vk::Result<std::filesystem::path> App::path(BaseDir dir) const {
  namespace fs = std::filesystem;
  // XDG variables count only when absolute, as the base-directory rules say.
  auto xdg = [&](const char* var, const char* home_rel) -> vk::Result<fs::path> {
    if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
    auto home = env("HOME");
    if (!home || home->empty()) return vk::error("could not resolve the home directory");
    return fs::path(*home) / home_rel;
  };
  // App-specific folders append the package identifier, and an empty identifier is an error rather
  // than the shared base.
  auto named = [&](vk::Result<fs::path> base) -> vk::Result<fs::path> {
    if (!base) return base;
    if (package_info().identifier.empty()) return vk::error("the application has no identifier");
    return base.value() / package_info().identifier;
  };
  switch (dir) {
    case BaseDir::Home: {
      auto home = env("HOME");
      if (!home || home->empty()) return vk::error("could not resolve the home directory");
      return fs::path(*home);
    }
    // E.g. with XDG_CONFIG_HOME unset and HOME=/h, Config gives /h/.config and AppConfig gives
    // /h/.config/ followed by the identifier.
    case BaseDir::Config: return xdg("XDG_CONFIG_HOME", ".config");
    case BaseDir::Data: return xdg("XDG_DATA_HOME", ".local/share");
    case BaseDir::Cache: return xdg("XDG_CACHE_HOME", ".cache");
    case BaseDir::AppCache: return named(xdg("XDG_CACHE_HOME", ".cache"));
    case BaseDir::AppConfig:
      return named(xdg("XDG_CONFIG_HOME", ".config"));
    case BaseDir::AppData:
    // AppData and AppLocalData resolve to the same folder here.
    case BaseDir::AppLocalData:
      return named(xdg("XDG_DATA_HOME", ".local/share"));
    case BaseDir::Download:
      // XDG_DOWNLOAD_DIR is read as an environment variable, falling back to Downloads under HOME.
      return xdg("XDG_DOWNLOAD_DIR", "Downloads");
    case BaseDir::Temp: {
      if (auto t = env("TMPDIR"); t && !t->empty()) return fs::path(*t);
      return fs::path("/tmp");
    }
    case BaseDir::Resource:
    // Both give the folder of the running binary, read from the /proc/self/exe link, which Linux
    // provides.
    case BaseDir::Executable: {
      std::error_code ec;
      auto exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return vk::text::system_error(ec, "could not resolve the executable");
      return exe.parent_path();
    }
  }
  // Reached only for a value outside the enum's named cases.
  return vk::error("unknown directory");
}
#endif

// The App must already be owned by a shared_ptr, or shared_from_this throws. Configured windows
// are created before setup, so setup can find them, and the first creation failure returns before
// setup runs. A throwing setup hook is turned into an error just like one returned. Ready fires
// only after setup succeeds.
vk::Result<void> App::start() {
  auto self = shared_from_this();
  for (const auto& config : parts_.context.windows) VK_TRY(create_window(config));
  if (parts_.setup) {
    vk::Result<void> r;
    try {
      r = parts_.setup(self);
    } catch (...) {
      r = vk::error(current_exception_text());
    }
    if (!r) return vk::prefixed("error encountered during setup hook: ", r.failure());
  }
  fire_run_event(RunEvent{RunEvent::Kind::Ready, std::nullopt});
  return {};
}

void App::report_setup_failure(const std::string& error) const {
  std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
  std::fflush(stderr);
}

void App::fire_run_event(const RunEvent& event) {
  if (!parts_.run_event) return;
  auto self = shared_from_this();
  guarded("run-event hook", [&] { parts_.run_event(self, event); });
}

void App::fire_window_event(Window& window, WindowEvent& event) {
  // A Destroyed event first ends the documents kept under the window's label.
  if (event.kind == WindowEvent::Kind::Destroyed) forget_webview(window.label());
  if (event.kind == WindowEvent::Kind::DragDrop) {
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& p : event.paths) paths.push_back(vk::text::path_utf8(p));
    const nlohmann::json payload{{"paths", std::move(paths)}, {"position", {{"x", event.point.x}, {"y", event.point.y}}}};
    (void)emit_to(window.label(), "zyr://drag-drop", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (!parts_.window_event) return;
  auto self = shared_from_this();
  guarded("window-event hook", [&] { parts_.window_event(self, window, event); });
}

vk::Result<std::filesystem::path> App::download_destination(const std::string& suggested_name) {
  if (!parts_.download) return vk::error("downloads are not taken");
  // out starts as an error, so the caller gets a failure if the hook does not complete.
  vk::Result<std::filesystem::path> out = vk::error("the download hook failed");
  guarded("download hook", [&] { out = parts_.download(shared_from_this(), suggested_name); });
  return out;
}

bool App::window_destroyed(const std::string& label) {
  // An unknown label returns false without firing anything. Otherwise the window's webviews are
  // forgotten before Destroyed fires, and the result tells whether it was the last window.
  auto removed = labels_.remove_window(label);
  if (!removed) return false;
  for (const auto& view : removed->webviews) forget_webview(view);
  WindowEvent event;
  event.kind = WindowEvent::Kind::Destroyed;
  fire_window_event(*removed->window, event);
  return removed->last;
}

void App::dispatch_menu_event(const std::string& menu_id) {
  auto self = shared_from_this();
  // Every registered handler runs, each guarded on its own.
  for (const auto& handler : labels_.menu_event_handlers())
    guarded("menu-event handler", [&] { handler(self, menu_id); });
}

void App::handle_call(Call call, Responder responder) { channel_->handle(std::move(call), std::move(responder)); }

std::optional<std::string> App::early_refusal(const Call& head) const { return channel_->early_refusal(head); }

namespace {

// The gone documents a view remembers, so that a late call naming one is dropped, not taken as new.
constexpr std::size_t kEndedDocumentsKept = 1024;

}  // namespace

std::shared_ptr<const PageLife> App::page_of(const std::string& webview_label) {
  vk::MutexLock lock(pages_mu_);
  // The entry under the empty document name is the webview's default page, made on first use.
  auto& page = pages_[webview_label].live[std::string()];
  if (!page) page = std::make_shared<PageLife>(webview_label);
  return page;
}

vk::Result<std::shared_ptr<const PageLife>> App::document_life(const std::string& webview_label,
                                                               const std::string& document) {
  // An empty document id gives the default page. Otherwise the live document is returned first,
  // then a recently ended one (so its late calls see it ended). Only after both are missed is a
  // new one made, and the number of live documents per view is capped at kMaxViewDocuments.
  if (document.empty()) return page_of(webview_label);
  vk::MutexLock lock(pages_mu_);
  ViewDocuments& view = pages_[webview_label];
  if (auto it = view.live.find(document); it != view.live.end()) return std::shared_ptr<const PageLife>(it->second);
  for (const auto& gone : view.ended)
    if (gone->document() == document) return std::shared_ptr<const PageLife>(gone);
  if (view.live.size() >= kMaxViewDocuments) return vk::error(too_many_documents_text(webview_label));
  auto page = std::make_shared<PageLife>(webview_label, document);
  view.live.emplace(document, page);
  return std::shared_ptr<const PageLife>(page);
}

void App::document_gone(const Call& head) {
  // Notices must carry this app's call key and name a document, so the default page is never ended
  // this way.
  if (head.call_key != call_key_ || head.document.empty()) return;
  std::shared_ptr<PageLife> page;
  {
    vk::MutexLock lock(pages_mu_);
    ViewDocuments& view = pages_[head.webview_label];
    auto it = view.live.find(head.document);
    if (it == view.live.end()) {
      // Gone before its first call was checked (a large call comes by another road than the notice):
      // kept as gone, so that the call finds it gone.
      for (const auto& gone : view.ended)
        if (gone->document() == head.document) return;
      // Made only to be recorded as ended.
      page = std::make_shared<PageLife>(head.webview_label, head.document);
    } else {
      page = std::move(it->second);
      view.live.erase(it);
    }
    view.ended.push_back(page);
    // ended is bounded: once the oldest entry is dropped, a late call for that document would be
    // taken as a new one.
    if (view.ended.size() > kEndedDocumentsKept) view.ended.pop_front();
  }
  // Ending runs after the lock is released, since it reaches into the channel, resources and
  // updater.
  end_document(page);
}

void App::end_document(const std::shared_ptr<PageLife>& page) {
  // Its queued work and what it made end with it; a job already running finds it ended.
  page->end();
  channel_->page_gone(page.get());
  resources_->end_page(page.get());
  if (auto u = updater()) u->page_gone(page->key());
}

void App::forget_webview(const std::string& webview_label) {
  // The view's entry is taken out under the lock and its live documents are ended outside it; its
  // ended ones were already ended.
  ViewDocuments view;
  {
    vk::MutexLock lock(pages_mu_);
    if (auto it = pages_.find(webview_label); it != pages_.end()) {
      view = std::move(it->second);
      pages_.erase(it);
    }
  }
  for (const auto& [document, page] : view.live) end_document(page);
  events_->forget(webview_label);
}

std::optional<SchemeResponse> App::serve_scheme(const std::string& scheme, const SchemeRequest& request) {
  auto it = parts_.schemes.find(scheme);
  // nullopt means no handler for the scheme; a throwing handler yields a 500 plain-text response
  // carrying the exception text.
  if (it == parts_.schemes.end() || !it->second) return std::nullopt;
  try {
    return it->second(shared_from_this(), request);
  } catch (...) {
    SchemeResponse r;
    r.status = 500;
    r.headers.push_back({"Content-Type", "text/plain"});
    const std::string text = current_exception_text();
    r.body.assign(text.begin(), text.end());
    return r;
  }
}

std::string current_exception_text() {
  // Must run inside a catch block: it rethrows the exception being handled to read its text, and
  // with none active, throw; calls std::terminate.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

void report_exception(const char* what, const std::string& text) noexcept {
  std::fprintf(stderr, "%s failed: %s\n", what, text.c_str());
}

}  // namespace webshell
