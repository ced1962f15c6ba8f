// A tray icon as a StatusNotifierItem, our own on GDBus: the item desktops show in their panels
// when a StatusNotifierWatcher runs on the session bus. Each item has its own connection to the
// bus, so it can own a well-known name and export the item at the path hosts look it up under.
//
// Activate reports a left click; ContextMenu and SecondaryActivate report a right click, each with
// the host's screen position, so the program opens its own popup where the user clicked.
//
// Threads: main thread only; every callback runs there (the bus is served by GLib's main loop).
#pragma once

#include <webshell/plugins.hpp>
#include <webshell/types.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace webshell::gtk {

struct StatusNotifierConfig {
  std::string id;      // the item's Id: stable, hosts key their settings by it
  std::string title;   // Title
  std::string tooltip;
  std::optional<RgbaImage> icon;
  // A click the host reported: left (Activate) or right (ContextMenu, SecondaryActivate).
  std::function<void(TrayIconEvent::Button, PhysicalPoint)> on_click;
  // Whether the item is in use changed: true once a watcher took it, false when the watcher
  // vanished, refused it, or there is no session bus. The first call says which holds at start.
  std::function<void(bool in_use)> on_use_changed;
};

class StatusNotifierItem {
 public:
  // Connects to the session bus in the background (never blocks); no bus counts as no watcher.
  explicit StatusNotifierItem(StatusNotifierConfig config);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Each tells the hosts (NewIcon, NewTitle, NewToolTip).
  void set_icon(const std::optional<RgbaImage>& icon);
  void set_title(const std::string& title);
  void set_tooltip(const std::string& tooltip);
  // A hidden item gives up its name, so watchers drop it; shown again, it registers anew.
  void set_visible(bool visible);

  // A watcher took the item (the icon then belongs to the item, not to XEmbed).
  bool in_use() const;
  // Taken by a watcher that reports a host: some panel shows the icon.
  bool shown_by_host() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The bus address of the session bus from the environment, without starting one; nullopt when none.
std::optional<std::string> session_bus_address();

}  // namespace webshell::gtk
