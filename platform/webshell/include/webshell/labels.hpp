// The app's windows, web views and tray icons by label (tray icons by id), for every backend.
//
// A label names one window or web view at a time: a window's own web view carries the window's
// label, a child web view a label of its own. Thread-safe; its lock is taken last and held only
// for the lookup, so a backend may call it while holding its own locks.
#pragma once

#include <vk/result.hpp>
#include <vk/thread_annotations.hpp>

#include <webshell/plugins.hpp>
#include <webshell/window.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webshell {

class LabelRegistry {
 public:
  // A window and its own web view, both under the window's label. Fails when the label is taken.
  vk::Result<void> add_window(std::shared_ptr<Window> window, std::shared_ptr<WebView> own_view);
  // A child web view under its own label. Fails when the label is taken.
  vk::Result<void> add_webview(std::shared_ptr<WebView> view);
  // Whether a window or web view carries `label`.
  bool taken(const std::string& label) const;

  struct RemovedWindow {
    std::shared_ptr<Window> window;
    std::vector<std::string> webviews;  // its own view and its children
    bool last = false;                  // no window is left
  };
  // Removes a window with every web view in it; nullopt when no window has that label.
  std::optional<RemovedWindow> remove_window(const std::string& label);
  // Removes one web view; false when none has that label.
  bool remove_webview(const std::string& label);

  std::shared_ptr<Window> window(const std::string& label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  std::shared_ptr<WebView> webview(const std::string& label) const;
  std::vector<std::shared_ptr<WebView>> webviews() const;

  // Tray icons: their ids and the menu-event handler each was given (may be empty).
  using MenuEventHandler = decltype(TrayConfig::on_menu_event);
  vk::Result<void> add_tray(const std::string& id, MenuEventHandler on_menu_event);
  bool remove_tray(const std::string& id);  // false when no tray has that id
  std::vector<MenuEventHandler> menu_event_handlers() const;

 private:
  mutable vk::Mutex mu_;
  std::map<std::string, std::shared_ptr<Window>> windows_ TS_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<WebView>> webviews_ TS_GUARDED_BY(mu_);
  std::map<std::string, MenuEventHandler> trays_ TS_GUARDED_BY(mu_);
};

}  // namespace webshell
