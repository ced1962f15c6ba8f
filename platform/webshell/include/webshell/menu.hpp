// Menus a page builds through the menu module, held by resource id and shown as a context menu of a
// window (or by the tray): a tree of nodes. A node sits in one menu at most, and a tree is bounded in
// depth and size (the menu module refuses what would break either), so every walk of it is bounded.
//
// Main thread only: module commands change the nodes there, and backends read them there when they
// show a menu. A shown menu is built from the tree as it is at that moment.
#pragma once

#include <webshell/plugins.hpp>
#include <webshell/resources.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webshell {

// The items whose action the shell carries out itself, on the window the menu was shown for.
enum class PredefinedItem { Separator, Copy, Cut, Paste, SelectAll, Undo, Redo, Minimize, Maximize, CloseWindow };

struct MenuNode : Resource {
  enum class Kind { Menu, Submenu, Item, Check, Predefined };
  Kind kind = Kind::Item;
  std::string id;  // what a chosen item reports
  std::string text;
  bool enabled = true;
  bool checked = false;                  // Check
  std::optional<Shortcut> accelerator;   // shown beside the item's text
  PredefinedItem predefined = PredefinedItem::Separator;  // Predefined
  std::vector<std::shared_ptr<MenuNode>> items;           // Menu and Submenu
  std::weak_ptr<MenuNode> parent;  // the menu or submenu holding this node: one at most
};

// Called on the main thread when the user picks `node` (an Item, Check or Predefined node) from a
// shown menu. Must not block.
using MenuChosen = std::function<void(const std::shared_ptr<MenuNode>& node)>;

class App;

// What picking `node` means, for every place that shows page-built menus: a check item flips; an
// item or check item is reported as the event "zyr://menu-event" {"id"} to the pages of the window
// `window_label` (to every page when unset) and to the app's menu-event handlers; a predefined item
// acts on that window (none: nothing). Main thread.
void menu_item_chosen(App& app, const std::optional<std::string>& window_label, const std::shared_ptr<MenuNode>& node);

}  // namespace webshell
