// The in-memory backend for tests: the app (HeadlessApp's calls, its loop and the test's drivers)
// and the backend that builds it. Windows, web views, dialogs, opener, shortcuts, menus and the tray
// are in files of their own.
#include "app_impl.hpp"

namespace webshell::headless {

// ---- HeadlessApp --------------------------------------------------------------------------------

HeadlessApp::HeadlessApp(AppParts parts, Script script)
    : App(std::move(parts)), impl_(std::make_unique<Impl>(*this, std::move(script))) {
  impl_->dialogs = new_dialogs(*impl_);
  impl_->opener = new_opener(*impl_);
  impl_->global_shortcuts = new_global_shortcuts(*impl_);
}

// A loop thread that is still running is asked to exit with code 0 and joined before impl_ goes
// away, because the loop and its queued tasks use impl_.
HeadlessApp::~HeadlessApp() {
  if (impl_->thread.joinable()) {
    exit(0);
    impl_->thread.join();
  }
}

// The records are copied while the lock is held, so a test can read them while the loop keeps
// recording.
std::vector<Record> HeadlessApp::records() const {
  vk::MutexLock lock(impl_->mu);
  return impl_->records;
}

void HeadlessApp::clear_records() {
  vk::MutexLock lock(impl_->mu);
  impl_->records.clear();
}

// With no target, every record of op counts; with target "main", only records of op whose target
// is "main" count.
std::size_t HeadlessApp::count(const std::string& op, const std::optional<std::string>& target) const {
  vk::MutexLock lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->records)
    if (r.op == op && (!target || r.target == *target)) ++n;
  return n;
}

// fn runs while mu is held, so it must not call anything that takes mu again, such as records() or
// a dialog.
void HeadlessApp::edit_script(const std::function<void(Script&)>& fn) {
  vk::MutexLock lock(impl_->mu);
  fn(impl_->script);
}

std::optional<WindowSnapshot> HeadlessApp::window_snapshot(const std::string& label) const {
  vk::MutexLock lock(impl_->mu);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  return it->second;
}

std::optional<WebviewSnapshot> HeadlessApp::webview_snapshot(const std::string& label) const {
  vk::MutexLock lock(impl_->mu);
  auto it = impl_->webviews.find(label);
  if (it == impl_->webviews.end()) return std::nullopt;
  // A web view's entry also holds its handlers; only the snapshot part is handed out.
  return it->second.snap;
}

// The loop thread runs run(), and this call blocks until that thread either finishes App::start
// (ready_done) or ends. A failed start sets ended and start_failed, so the result is false.
bool HeadlessApp::start() {
  impl_->thread = std::thread([this] { run(); });
  vk::MutexLock lock(impl_->loop_mu);
  while (!impl_->ready_done && !impl_->ended) lock.wait(impl_->loop_cv);
  return impl_->ready_done && !impl_->start_failed;
}

int HeadlessApp::join() {
  if (impl_->thread.joinable()) impl_->thread.join();
  vk::MutexLock lock(impl_->loop_mu);
  // final_code stays unset if the loop never reached its end; 0 is returned then.
  return impl_->final_code.value_or(0);
}

bool HeadlessApp::restart_requested() const {
  vk::MutexLock lock(impl_->loop_mu);
  return impl_->restart;
}

std::optional<int> HeadlessApp::exit_code() const {
  vk::MutexLock lock(impl_->loop_mu);
  return impl_->final_code;
}

// Uses the keys the page sends: k is the call key and c is the command. f is the document and is
// added only when set. Raw calls send their bytes under b; otherwise non-empty JSON goes under a,
// so a call never carries both.
std::optional<Answer> HeadlessApp::call(Call c, std::chrono::milliseconds timeout) {
  // Written as the page glue writes it, so the call takes the path of every page message.
  std::string text = "{\"k\":";
  vk::json::append_string(text, c.call_key);
  text += ",\"c\":";
  vk::json::append_string(text, c.command);
  if (!c.document.empty()) {
    text += ",\"f\":";
    vk::json::append_string(text, c.document);
  }
  if (c.raw) {
    text += ",\"b\":";
    vk::json::append_byte_array(text, c.bytes);
  } else if (!c.json.empty()) {
    // c.json is pasted in unchanged, so it must already be valid JSON text.
    text += ",\"a\":" + c.json;
  }
  text += '}';
  return post_message(c.webview_label, c.window_label, c.origin, text, timeout);
}

std::optional<Answer> HeadlessApp::post_message(const std::string& webview_label, const std::string& window_label,
                                                const Origin& origin, std::string_view text,
                                                std::chrono::milliseconds timeout) {
  // The promise is shared with the responder, so it stays alive for an answer that arrives after
  // this call has given up waiting.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto fut = promise->get_future();
  Responder responder([promise](bool ok, std::string answer) { promise->set_value(Answer{ok, std::move(answer)}); });
  auto read = read_page_message(text);
  // A message that does not parse is answered at once with ok false and the parse error, and never
  // reaches the loop.
  if (!read) return Answer{false, read.error()};
  Call c = std::move(*read);
  c.webview_label = webview_label;
  c.window_label = window_label;
  c.origin = origin;
  impl_->on_main([&] { handle_call(std::move(c), responder); });
  // A handler that has not answered within timeout makes the result nullopt; an answer given later
  // still goes to the shared promise.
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
  // The window label defaults to the web view label, which is how create_window pairs them; a
  // known web view's own window label replaces it.
  if (auto snap = webview_snapshot(webview_label)) c.window_label = snap->window_label;
  c.origin = Origin::local_origin();
  return call(std::move(c), timeout);
}

WindowEvent HeadlessApp::fire_window_event(const std::string& label, WindowEvent event) {
  // An unknown window fires nothing and gets the event back unchanged.
  auto w = get_window(label);
  if (!w) return event;
  impl_->on_main([&] {
    {
      // Keep the snapshot in step with what the event says happened.
      vk::MutexLock lock(impl_->mu);
      auto it = impl_->windows.find(label);
      if (it != impl_->windows.end()) {
        auto& s = it->second;
        // Only focus, size and position are mirrored into the snapshot; other kinds leave it as it
        // was.
        switch (event.kind) {
          case WindowEvent::Kind::Focused: s.focused = event.focused; break;
          case WindowEvent::Kind::Resized: s.size = event.size; break;
          case WindowEvent::Kind::Moved: s.position = event.position; break;
          default: break;
        }
      }
    }
    App::fire_window_event(*w, event);
    // The close check runs after the handlers, so a handler that prevents the close keeps the
    // window; otherwise the window is destroyed in the same trip to the loop.
    if (event.kind == WindowEvent::Kind::CloseRequested && !event.close_prevented()) impl_->destroy_window(label);
  });
  return event;
}

void HeadlessApp::fire_tray_event(const std::string& tray_id, TrayIconEvent event) {
  // The tray id is stamped onto the event, overriding whatever the caller set.
  event.id = tray_id;
  std::function<void(const AppHandle&, const TrayIconEvent&)> handler;
  {
    vk::MutexLock lock(impl_->mu);
    auto it = impl_->trays.find(tray_id);
    if (it == impl_->trays.end()) return;
    handler = it->second.config.on_icon_event;
  }
  // The handler is copied while mu is held and called on the loop after the lock is released, so
  // it may call back into the app.
  if (handler) impl_->on_main([&] { handler(shared_from_this(), event); });
}

void HeadlessApp::fire_menu_event(const std::string& menu_id) {
  impl_->on_main([&] { dispatch_menu_event(menu_id); });
}

// found stays false for an unknown label, a missing item, a disabled item, a submenu, or a menu
// with no chosen callback; only then is the item handed to on_chosen.
bool HeadlessApp::choose_menu_item(const std::string& window_label, const std::string& item_id) {
  bool found = false;
  impl_->on_main([&] {
    ShownMenu shown;
    {
      vk::MutexLock lock(impl_->mu);
      // A tray's show_menu stores its menu here under the tray id, so a tray id also works as
      // window_label.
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
  // Text that does not parse presses nothing. The lookup uses the parsed shortcut's to_string
  // form, so spellings that parse to the same shortcut find the same handler.
  auto parsed = parse_shortcut(shortcut_text);
  if (!parsed) return;
  ShortcutHandler handler;
  {
    vk::MutexLock lock(impl_->mu);
    auto it = impl_->shortcuts.find(parsed->to_string());
    if (it == impl_->shortcuts.end()) return;
    handler = it->second;
  }
  if (handler) impl_->on_main([&] { handler(*parsed, state); });
}

void HeadlessApp::second_instance(const std::vector<std::string>& argv, const std::string& cwd) {
  // Each single-instance plugin that has a callback gets its own trip to the loop, in plugin
  // order.
  for (const auto& p : plugins())
    if (auto* si = std::get_if<plugin::SingleInstance>(&p); si && si->callback)
      impl_->on_main([&] { si->callback(shared_from_this(), argv, cwd); });
}

void HeadlessApp::document_gone(const std::string& webview_label, const std::string& document) {
  // Builds the head of a document-gone call with a fresh call key, shaped like the page message
  // App::document_gone expects.
  Call head;
  head.call_key = call_key();
  head.command = std::string(kDocumentGoneCommand);
  head.document = document;
  head.webview_label = webview_label;
  impl_->on_main([&] { App::document_gone(head); });
}

// A known web view always gets Started. Only a committing load sets the URL, calls forget_webview,
// and then fires Committed and Finished; a load that does not commit stops after Started.
void HeadlessApp::page_load(const std::string& webview_label, const std::string& url, bool commits) {
  impl_->on_main([&] {
    PageLoadHandler handler;
    {
      vk::MutexLock lock(impl_->mu);
      auto it = impl_->webviews.find(webview_label);
      if (it == impl_->webviews.end()) return;
      // The URL is updated under mu before any handler runs, so a handler reading the snapshot
      // already sees the new URL.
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

// An unknown web view refuses the navigation, and a web view with no navigation handler allows
// every URL. Otherwise the handler decides, run on the loop, and its answer is returned through
// on_main.
bool HeadlessApp::navigation_allowed(const std::string& webview_label, const std::string& url) {
  NavigationHandler handler;
  {
    vk::MutexLock lock(impl_->mu);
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

// When loop_elsewhere holds, an empty task is queued behind the pending ones and waited on, so the
// pending tasks have run by the time it returns. Otherwise the queue is run here directly.
void HeadlessApp::drain() {
  if (impl_->loop_elsewhere()) {
    impl_->on_main([] {});
  } else {
    impl_->run_queued();
  }
}

std::optional<std::string> HeadlessApp::env(const std::string& name) const {
  vk::MutexLock lock(impl_->mu);
  auto it = impl_->script.env.find(name);
  if (it == impl_->script.env.end()) return std::nullopt;
  return it->second;
}

// A path scripted for dir wins; any other dir falls back to App::path.
vk::Result<std::filesystem::path> HeadlessApp::path(BaseDir dir) const {
  {
    vk::MutexLock lock(impl_->mu);
    if (auto it = impl_->script.paths.find(dir); it != impl_->script.paths.end()) return it->second;
  }
  return App::path(dir);
}

// Once the loop has ended, posting fails instead of queuing work that would never run. Waiters are
// notified after loop_mu is released.
vk::Result<void> HeadlessApp::post(std::function<void()> fn) {
  {
    vk::MutexLock lock(impl_->loop_mu);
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
    vk::MutexLock lock(impl_->loop_mu);
    // restart is set before the exit is requested, so anyone who sees the loop end also sees
    // restart_requested as true.
    impl_->restart = true;
  }
  impl_->request_exit(0);
}

vk::Result<void> HeadlessApp::refuse_local_port(std::uint16_t port) {
  impl_->record("app.refuse_local_port", {}, std::to_string(port));
  return {};
}

// Each window gets a web view with the same label. A scripted error for the label fails before
// anything is registered, and a failed labels().add_window leaves no snapshot or web view entry
// behind.
vk::Result<std::shared_ptr<Window>> HeadlessApp::create_window(const WindowConfig& config) {
  impl_->record("app.create_window", config.label, config.url.value);
  const double k = impl_->scale();
  vk::MutexLock lock(impl_->mu);
  if (auto it = impl_->script.window_errors.find(config.label); it != impl_->script.window_errors.end())
    return vk::error(it->second);
  auto self = std::static_pointer_cast<HeadlessApp>(shared_from_this());
  auto handle = new_window(self, config.label);
  VK_TRY(labels().add_window(handle, new_webview(self, config.label, config.label)));
  WindowSnapshot w;
  w.config = config;
  w.visible = config.visible;
  // A hidden window never starts focused, whatever config.focused says.
  w.focused = config.visible && config.focused;
  w.decorations = config.decorations;
  w.always_on_top = config.always_on_top;
  // Snapshot sizes are config values times scale, truncated. For example, width 800 at scale 1.5
  // gives 1200, and 333.3 at 1.5 gives 499.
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
  vk::MutexLock lock(impl_->mu);
  if (impl_->script.monitors_error) return vk::error(*impl_->script.monitors_error);
  return impl_->script.monitors;
}

// monitors_error wins here as in available_monitors. With no scripted monitors the result is an
// empty optional rather than an error; otherwise it is the first monitor.
vk::Result<std::optional<Monitor>> HeadlessApp::primary_monitor() {
  impl_->record("app.primary_monitor");
  vk::MutexLock lock(impl_->mu);
  if (impl_->script.monitors_error) return vk::error(*impl_->script.monitors_error);
  if (impl_->script.monitors.empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(impl_->script.monitors.front());
}

vk::Result<PhysicalPosition> HeadlessApp::cursor_position() {
  impl_->record("app.cursor_position");
  vk::MutexLock lock(impl_->mu);
  return impl_->script.cursor;
}

// The detail lists the entries separated by commas: a separator becomes "-" and any other entry
// becomes "id=text", plus " (disabled)" when disabled. For example, [a "Open", separator, b "Quit"
// disabled] gives "a=Open,-,b=Quit (disabled)". Separators get no MenuItem.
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
    // Each item shares impl, so its later set_text and set_enabled calls land in the same records
    // the test reads.
    items.push_back(new_menu_item(*impl_, e.id));
  }
  impl_->record("app.create_menu", {}, detail);
  return new_menu(std::move(items));
}

vk::Result<std::shared_ptr<TrayIcon>> HeadlessApp::create_tray(TrayConfig config) {
  impl_->record("app.create_tray", config.id, config.tooltip.value_or(""));
  vk::MutexLock lock(impl_->mu);
  // The scripted tray error is checked before labels sees the id, so a refused tray is never
  // registered.
  if (impl_->script.tray_error) return vk::error(*impl_->script.tray_error);
  VK_TRY(labels().add_tray(config.id, config.on_menu_event));
  const std::string id = config.id;
  impl_->trays[id] = TrayData{std::move(config), true, {}};
  return new_tray(*impl_, id);
}

// The in-memory tray entry is erased even when labels does not know the id; the result comes from
// labels alone.
bool HeadlessApp::remove_tray(const std::string& id) {
  impl_->record("app.remove_tray", id);
  {
    vk::MutexLock lock(impl_->mu);
    impl_->trays.erase(id);
  }
  return labels().remove_tray(id);
}

Dialogs& HeadlessApp::dialogs() { return *impl_->dialogs; }
Opener& HeadlessApp::opener() { return *impl_->opener; }
// A GlobalShortcuts supplied by the Script replaces the built-in one. It is read under mu on every
// call, so edit_script can swap it between calls.
GlobalShortcuts& HeadlessApp::global_shortcuts() {
  vk::MutexLock lock(impl_->mu);
  if (impl_->script.global_shortcuts) return *impl_->script.global_shortcuts;
  return *impl_->global_shortcuts;
}

// The body of the loop thread: records the thread's id, runs App::start, wakes start(), then runs
// posted tasks in queue order until an exit is asked for and the queue is empty.
int HeadlessApp::run() {
  {
    vk::MutexLock lock(impl_->loop_mu);
    impl_->main_id = std::this_thread::get_id();
    impl_->running = true;
  }
  auto started = App::start();
  if (!started) {
    report_setup_failure(started.error());
    vk::MutexLock lock(impl_->loop_mu);
    impl_->start_failed = true;
    impl_->ended = true;
    impl_->running = false;
    impl_->final_code = 101;
    impl_->loop_cv.notify_all();
    return 101;
  }
  {
    vk::MutexLock lock(impl_->loop_mu);
    impl_->ready_done = true;
  }
  impl_->loop_cv.notify_all();

  while (true) {
    std::function<void()> fn;
    {
      vk::MutexLock lock(impl_->loop_mu);
      while (impl_->queue.empty() && !impl_->exit_asked) lock.wait(impl_->loop_cv);
      if (impl_->queue.empty()) break;  // exit asked and nothing left before it
      fn = std::move(impl_->queue.front());
      impl_->queue.pop_front();
    }
    // The task is moved out of the queue and run without loop_mu held, so it may post more work.
    guarded("posted task", fn);
  }

  std::optional<int> code;
  {
    vk::MutexLock lock(impl_->loop_mu);
    code = impl_->exit_requested_code;
  }
  // The hook receives the code given to exit or restart, or nullopt when none was recorded.
  fire_run_event(RunEvent{RunEvent::Kind::ExitRequested, code});
  // Work posted by the exit hook still runs; afterwards posting fails.
  impl_->run_queued();
  {
    vk::MutexLock lock(impl_->loop_mu);
    impl_->ended = true;
    // ended is set before the Exit event, so post fails from then on; waiters in start and join
    // are woken.
    impl_->final_code = code.value_or(0);
  }
  impl_->loop_cv.notify_all();
  fire_run_event(RunEvent{RunEvent::Kind::Exit, code});
  impl_->run_queued();  // tasks that raced the end: answered inline rather than lost
  {
    vk::MutexLock lock(impl_->loop_mu);
    impl_->running = false;
  }
  return code.value_or(0);
}

// The event is recorded even when the web view is unknown. Delivered events pile up in the
// snapshot for the test to read.
vk::Result<void> HeadlessApp::deliver_event(const std::string& webview_label, const EventMessage& message) {
  impl_->record("webview.event", webview_label, message.event + " " + message.payload_json);
  vk::MutexLock lock(impl_->mu);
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
    // A scripted build error refuses to build, and no app is made.
    if (script_.build_error) return vk::error(*script_.build_error);
    return AppHandle(std::make_shared<HeadlessApp>(std::move(parts), std::move(script_)));
  }

 private:
  Script script_;
};
}  // namespace

std::shared_ptr<Backend> backend(Script script) { return std::make_shared<HeadlessBackend>(std::move(script)); }

// Aborts with a message when handed an application of another backend, rather than returning null.
HeadlessApp& of(const AppHandle& app) {
  auto* h = dynamic_cast<HeadlessApp*>(app.get());
  if (!h) {
    std::fprintf(stderr, "not a headless application\n");
    std::abort();
  }
  return *h;
}

}  // namespace webshell::headless
