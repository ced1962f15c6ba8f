// The in-memory backend's shared parts: the app's state behind HeadlessApp, the helpers that write
// records, and the makers of each concept's object (one file each beside this one).
#pragma once

#include <webshell/guarded.hpp>
#include <webshell/headless.hpp>

#include <vk/json.hpp>
#include <vk/text.hpp>
#include <vk/thread_annotations.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace webshell::headless {

inline std::string bool_text(bool b) { return b ? "true" : "false"; }

// A shown menu as one line: items in order, "-" a separator, "[x]" a checked item, "(off)" a disabled
// one, "<Control+s>" an accelerator, a submenu's items in braces.
inline std::string menu_text(const MenuNode& menu) {
  std::string out;
  for (const auto& n : menu.items) {
    if (!out.empty()) out += ", ";
    if (n->kind == MenuNode::Kind::Predefined && n->predefined == PredefinedItem::Separator) {
      out += "-";
      continue;
    }
    if (n->kind == MenuNode::Kind::Check) out += n->checked ? "[x] " : "[ ] ";
    out += n->text;
    if (!n->enabled) out += " (off)";
    if (n->accelerator) out += " <" + n->accelerator->to_string() + ">";
    if (n->kind == MenuNode::Kind::Submenu) out += " {" + menu_text(*n) + "}";
  }
  return out;
}

inline std::shared_ptr<MenuNode> find_node(const MenuNode& menu, const std::string& id) {
  for (const auto& n : menu.items) {
    if (n->id == id) return n;
    if (auto inner = find_node(*n, id)) return inner;
  }
  return nullptr;
}
inline std::string num(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", d);
  return buf;
}

struct WebviewData {
  WebviewSnapshot snap;
  NavigationHandler on_navigation;
  PageLoadHandler on_page_load;
  bool child = false;
};

struct ShownMenu {
  std::shared_ptr<MenuNode> menu;
  MenuChosen on_chosen;
};

struct TrayData {
  TrayConfig config;
  bool visible = true;
  ShownMenu page_menu;  // set_menu's
};

struct HeadlessApp::Impl {
  explicit Impl(HeadlessApp& a, Script s) : app(a), script(std::move(s)) {}

  HeadlessApp& app;

  mutable vk::Mutex mu;  // the script and what the app made; the loop's fields have their own
  Script script TS_GUARDED_BY(mu);
  std::vector<Record> records TS_GUARDED_BY(mu);
  std::map<std::string, WindowSnapshot> windows TS_GUARDED_BY(mu);
  std::map<std::string, WebviewData> webviews TS_GUARDED_BY(mu);
  std::map<std::string, TrayData> trays TS_GUARDED_BY(mu);
  std::map<std::string, ShortcutHandler> shortcuts TS_GUARDED_BY(mu);
  std::map<std::string, ShownMenu> shown_menus TS_GUARDED_BY(mu);  // the last menu popped up, by window label
  // Set once by the app's constructor, then only read.
  std::unique_ptr<Dialogs> dialogs;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<GlobalShortcuts> global_shortcuts;

  // The loop.
  vk::Mutex loop_mu;
  std::condition_variable loop_cv;
  std::deque<std::function<void()>> queue TS_GUARDED_BY(loop_mu);
  std::thread::id main_id TS_GUARDED_BY(loop_mu);
  bool running TS_GUARDED_BY(loop_mu) = false;
  bool ended TS_GUARDED_BY(loop_mu) = false;
  bool ready_done TS_GUARDED_BY(loop_mu) = false;
  bool start_failed TS_GUARDED_BY(loop_mu) = false;
  bool exit_asked TS_GUARDED_BY(loop_mu) = false;
  std::optional<int> exit_requested_code TS_GUARDED_BY(loop_mu);
  std::optional<int> final_code TS_GUARDED_BY(loop_mu);
  bool restart TS_GUARDED_BY(loop_mu) = false;
  std::thread thread;  // started and joined by the app's owner only

  void record(std::string op, std::string target = {}, std::string detail = {}) {
    vk::MutexLock lock(mu);
    records.push_back({std::move(op), std::move(target), std::move(detail)});
  }

  bool loop_elsewhere() {
    vk::MutexLock lock(loop_mu);
    return running && !ended && std::this_thread::get_id() != main_id;
  }

  // Runs `f` on the main thread and waits for its answer; inline when already there or no loop runs.
  template <class F>
  auto on_main(F&& f) -> std::invoke_result_t<F> {
    using T = std::invoke_result_t<F>;
    if (!loop_elsewhere()) return f();
    auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(f));
    auto fut = task->get_future();
    {
      vk::MutexLock lock(loop_mu);
      if (ended) {
        // The loop ended between the check and now: nothing will run it.
        (*task)();
        return fut.get();
      }
      queue.push_back([task] { (*task)(); });
    }
    loop_cv.notify_all();
    return fut.get();
  }

  void request_exit(std::optional<int> code) {
    {
      vk::MutexLock lock(loop_mu);
      if (exit_asked) return;
      exit_asked = true;
      exit_requested_code = code;
    }
    loop_cv.notify_all();
  }

  bool exiting() {
    vk::MutexLock lock(loop_mu);
    return exit_asked || ended;
  }

  void run_queued() {
    while (true) {
      std::function<void()> fn;
      {
        vk::MutexLock lock(loop_mu);
        if (queue.empty()) return;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      guarded("posted task", fn);
    }
  }

  std::shared_ptr<HeadlessApp> self() { return std::static_pointer_cast<HeadlessApp>(app.shared_from_this()); }

  double scale() const {
    vk::MutexLock lock(mu);
    return script.monitors.empty() ? 1.0 : script.monitors.front().scale_factor;
  }

  void destroy_window(const std::string& label);
};

std::shared_ptr<WebView> new_webview(std::weak_ptr<HeadlessApp> app, std::string label, std::string window);
std::shared_ptr<Window> new_window(std::weak_ptr<HeadlessApp> app, std::string label);
std::unique_ptr<Dialogs> new_dialogs(HeadlessApp::Impl& impl);
std::unique_ptr<Opener> new_opener(HeadlessApp::Impl& impl);
std::unique_ptr<GlobalShortcuts> new_global_shortcuts(HeadlessApp::Impl& impl);
std::shared_ptr<MenuItem> new_menu_item(HeadlessApp::Impl& impl, std::string id);
std::shared_ptr<Menu> new_menu(std::vector<std::shared_ptr<MenuItem>> items);
std::shared_ptr<TrayIcon> new_tray(HeadlessApp::Impl& impl, std::string id);

}  // namespace webshell::headless
