/*
 * Keeps the shell's windows, web views and tray menu handlers in maps keyed by label or id, all
 * guarded by one mutex so that each method reads or changes them as one step. Windows and web
 * views share a single label space, so adding either fails when any window or view already uses
 * that label. Removing a window also drops every view whose window_label() matches it, and reports
 * whether any window is left. Readers hand back shared_ptr copies, or vectors built under the
 * lock, so callers can use them after the lock is released.
 */
#include <webshell/labels.hpp>

namespace webshell {

namespace {
vk::Error label_taken(const std::string& kind, const std::string& label) {
  return vk::error("a " + kind + " labelled " + label + " already exists");
}
}  // namespace

// The window's own view is stored under the window's label, so a window holds its label in both
// maps. Both inserts happen under one lock, so no other call can see only one of them.
vk::Result<void> LabelRegistry::add_window(std::shared_ptr<Window> window, std::shared_ptr<WebView> own_view) {
  const std::string label = window->label();
  vk::MutexLock lock(mu_);
  if (windows_.count(label) || webviews_.count(label)) return label_taken("window", label);
  windows_.emplace(label, std::move(window));
  webviews_.emplace(label, std::move(own_view));
  return {};
}

vk::Result<void> LabelRegistry::add_webview(std::shared_ptr<WebView> view) {
  const std::string label = view->label();
  vk::MutexLock lock(mu_);
  if (windows_.count(label) || webviews_.count(label)) return label_taken("web view", label);
  webviews_.emplace(label, std::move(view));
  return {};
}

bool LabelRegistry::taken(const std::string& label) const {
  vk::MutexLock lock(mu_);
  return windows_.count(label) || webviews_.count(label);
}

std::optional<LabelRegistry::RemovedWindow> LabelRegistry::remove_window(const std::string& label) {
  vk::MutexLock lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  RemovedWindow removed;
  removed.window = std::move(it->second);
  windows_.erase(it);
  // Views are matched by their window_label(), not by map key, so the returned list names each
  // view tied to this window, whatever its own label is.
  for (auto v = webviews_.begin(); v != webviews_.end();) {
    if (v->second->window_label() == label) {
      removed.webviews.push_back(v->first);
      v = webviews_.erase(v);
    } else {
      ++v;
    }
  }
  // True when this removal emptied windows_, so the caller can tell that no window remains.
  removed.last = windows_.empty();
  return removed;
}

bool LabelRegistry::remove_webview(const std::string& label) {
  vk::MutexLock lock(mu_);
  return webviews_.erase(label) != 0;
}

std::shared_ptr<Window> LabelRegistry::window(const std::string& label) const {
  vk::MutexLock lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> LabelRegistry::windows() const {
  vk::MutexLock lock(mu_);
  std::vector<std::shared_ptr<Window>> out;
  out.reserve(windows_.size());
  for (const auto& [label, w] : windows_) out.push_back(w);
  return out;
}

std::shared_ptr<WebView> LabelRegistry::webview(const std::string& label) const {
  vk::MutexLock lock(mu_);
  auto it = webviews_.find(label);
  return it == webviews_.end() ? nullptr : it->second;
}

vk::Result<void> LabelRegistry::add_tray(const std::string& id, MenuEventHandler on_menu_event) {
  vk::MutexLock lock(mu_);
  if (!trays_.emplace(id, std::move(on_menu_event)).second)
    return vk::error("a tray icon with id " + id + " already exists");
  return {};
}

bool LabelRegistry::remove_tray(const std::string& id) {
  vk::MutexLock lock(mu_);
  return trays_.erase(id) != 0;
}

// Trays added with an empty handler are skipped. The handlers are copied out so that callers can
// run them without holding mu_.
std::vector<LabelRegistry::MenuEventHandler> LabelRegistry::menu_event_handlers() const {
  vk::MutexLock lock(mu_);
  std::vector<MenuEventHandler> out;
  for (const auto& [id, handler] : trays_)
    if (handler) out.push_back(handler);
  return out;
}

std::vector<std::shared_ptr<WebView>> LabelRegistry::webviews() const {
  vk::MutexLock lock(mu_);
  std::vector<std::shared_ptr<WebView>> out;
  for (const auto& [label, view] : webviews_) out.push_back(view);
  return out;
}

}  // namespace webshell
