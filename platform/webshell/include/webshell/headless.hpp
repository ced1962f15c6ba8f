// The in-memory backend, for tests: no display. It records every call made through the shell's
// interfaces, answers from a scripted state, and lets a test fire window, tray, menu, shortcut and
// second-instance events and send page calls through the same command channel as a real page.
//
// Threads: run() makes the calling thread the main thread; start() runs the loop on a thread of its
// own and returns once Ready is done. Test functions called from another thread are carried out on
// the main thread and wait (like a real backend); without a running loop they act inline.
#pragma once

#include <webshell/app.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webshell::headless {

// One recorded call, e.g. {"window.show", "main", ""} or {"opener.open_url", "", "https://x"}.
struct Record {
  std::string op;
  std::string target;  // a label or id; empty when none
  std::string detail;  // arguments as text
  bool operator==(const Record&) const = default;
};

// Scripted answers. Queues are consumed in order; an empty queue gives the default answer.
struct Script {
  std::map<std::string, std::string> env;              // the process environment the app sees
  std::map<BaseDir, std::filesystem::path> paths;      // missing: as a real backend (env on Linux)
  std::vector<Monitor> monitors;                       // first one is the primary
  std::optional<std::string> monitors_error;           // both monitor queries fail with it
  std::deque<bool> message_answers;                    // default false
  std::function<void(const std::string&)> on_message;  // each message dialog's text, as it opens
  std::deque<std::optional<std::filesystem::path>> save_answers;    // default nullopt
  std::deque<std::optional<std::filesystem::path>> folder_answers;  // default nullopt
  std::deque<bool> drag_answers;                       // drag_file_out: dropped or not; default false
  std::deque<std::optional<std::vector<std::filesystem::path>>> open_answers;  // default nullopt
  PhysicalPosition cursor;                                                      // the pointer
  std::map<std::string, std::string> shortcut_errors;  // canonical shortcut text -> register error
  std::shared_ptr<GlobalShortcuts> global_shortcuts;   // a real plug-in in place of the recording one
  std::optional<std::string> opener_error;             // open_url and reveal_item_in_dir fail with it
  std::map<std::string, std::string> window_errors;    // label -> create_window error
  std::map<std::string, std::string> eval_errors;      // web view label -> eval error
  std::optional<std::string> build_error;              // build() fails with it
  std::optional<std::string> tray_error;               // create_tray fails with it
  bool tray_host = true;                               // a tray host shows the tray icons
};

std::shared_ptr<Backend> backend(Script script = {});

// A page call's answer.
struct Answer {
  bool ok = false;
  std::string text;  // JSON result or error text
  bool operator==(const Answer&) const = default;
};

// What a headless window currently is.
struct WindowSnapshot {
  WindowConfig config;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool fullscreen = false;
  bool decorations = true;
  bool always_on_top = false;
  std::optional<Theme> theme;
  std::optional<RgbaImage> icon;
  PhysicalSize size;
  PhysicalPosition position;
};

struct WebviewSnapshot {
  std::string label;
  std::string window_label;
  std::string url;
  bool visible = true;
  bool devtools = true;
  bool context_menu = true;
  std::optional<LogicalRect> bounds;  // child views only
  std::optional<std::filesystem::path> data_directory;
  bool refuse_local_ports = false;
  std::vector<std::string> scripts;   // evaluated scripts, in order
  std::vector<EventMessage> events;   // events delivered, in order
};

class HWindow;
class HWebView;

class HeadlessApp : public App {
 public:
  struct Impl;

  explicit HeadlessApp(AppParts parts, Script script);
  ~HeadlessApp() override;

  // -- test side --
  std::vector<Record> records() const;
  void clear_records();
  // The number of records with this op (and target, when given).
  std::size_t count(const std::string& op, const std::optional<std::string>& target = std::nullopt) const;
  // Changes the script while the app runs.
  void edit_script(const std::function<void(Script&)>& fn);

  std::optional<WindowSnapshot> window_snapshot(const std::string& label) const;
  std::optional<WebviewSnapshot> webview_snapshot(const std::string& label) const;

  // Runs the loop on its own thread; returns once Ready is done (false when the start failed).
  bool start();
  // Waits for the loop started by start() to end; answers its exit code.
  int join();
  bool restart_requested() const;
  std::optional<int> exit_code() const;

  // Sends a page call and waits for its answer, up to `timeout` (nullopt when none came). The call is
  // written as the page glue's message and read back as every message is (see post_message).
  std::optional<Answer> call(Call call, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // A message text exactly as a page posted it, from `webview_label` in `window_label`: read by the
  // strict reader, then checked and served like any call; a message it refuses is answered at once.
  std::optional<Answer> post_message(const std::string& webview_label, const std::string& window_label,
                                     const Origin& origin, std::string_view text,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // A page call from the web view `webview_label` of its window, local origin, the right key.
  std::optional<Answer> call_from(const std::string& webview_label, const std::string& command,
                                  const std::string& json = "{}",
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Fires a window event through the window-event hook; answers it as the hook left it.
  WindowEvent fire_window_event(const std::string& label, WindowEvent event);
  void fire_tray_event(const std::string& tray_id, TrayIconEvent event);
  void fire_menu_event(const std::string& menu_id);
  // The user picks the item `item_id` (searched through submenus) of the menu last popped up on the
  // window (or shown by the tray icon with that id); false when there is none, or the item is
  // disabled or a submenu.
  bool choose_menu_item(const std::string& window_label, const std::string& item_id);
  void press_shortcut(const std::string& shortcut_text, ShortcutState state = ShortcutState::Pressed);
  void second_instance(const std::vector<std::string>& argv, const std::string& cwd);
  // A page load in a web view, reported to its handler: Started, then, when it `commits`, Committed
  // (the old page's listeners are dropped) and Finished. A load that does not commit is a download or
  // an answer without content: the old page stays.
  void page_load(const std::string& webview_label, const std::string& url, bool commits = true);
  // The glue's notice that the document `document` of the page in `webview_label` has gone (its frame
  // reloaded, navigated or was removed).
  void document_gone(const std::string& webview_label, const std::string& document);
  // Asks the web view's navigation handler; true when it lets the navigation go on (or has none).
  bool navigation_allowed(const std::string& webview_label, const std::string& url);
  // A program web view starts a download with this suggested name: where the program puts it.
  vk::Result<std::filesystem::path> start_download(const std::string& suggested_name);
  // Serves a request of a registered URI scheme.
  std::optional<SchemeResponse> request_scheme(const std::string& scheme, const SchemeRequest& request);
  // Runs everything posted to the main thread so far (a barrier when the loop runs elsewhere).
  void drain();

  // -- App --
  std::optional<std::string> env(const std::string& name) const override;
  vk::Result<std::filesystem::path> path(BaseDir dir) const override;
  vk::Result<void> post(std::function<void()> fn) override;
  void exit(int code) override;
  void restart() override;
  vk::Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  // Records "app.refuse_local_port" with the port.
  vk::Result<void> refuse_local_port(std::uint16_t port) override;
  vk::Result<std::vector<Monitor>> available_monitors() override;
  vk::Result<std::optional<Monitor>> primary_monitor() override;
  vk::Result<PhysicalPosition> cursor_position() override;
  vk::Result<std::shared_ptr<Menu>> create_menu(const std::vector<MenuEntry>& entries) override;
  vk::Result<std::shared_ptr<TrayIcon>> create_tray(TrayConfig config) override;
  bool remove_tray(const std::string& id) override;
  Dialogs& dialogs() override;
  Opener& opener() override;
  GlobalShortcuts& global_shortcuts() override;
  int run() override;

 protected:
  vk::Result<void> deliver_event(const std::string& webview_label, const EventMessage& message) override;

 private:
  friend class HWindow;
  friend class HWebView;
  std::unique_ptr<Impl> impl_;
};

// The headless app behind a handle built by backend(); a handle of another backend aborts.
HeadlessApp& of(const AppHandle& app);

}  // namespace webshell::headless
