// The backend's native menus inside: item texts, menus built from a page's menu tree, and showing a
// popup menu. Internal; main thread unless said otherwise.
#pragma once

#include <webshell/menu.hpp>

#include <vk/result.hpp>

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webshell::windows {

// An accelerator as Windows menus spell it beside an item: "Ctrl+Shift+K". Pure.
std::string accelerator_text(const Shortcut& shortcut);
// An item's text for a menu: "&" doubled so it shows as itself rather than marking a mnemonic, and
// the accelerator after a tab. Fails on text that is not UTF-8. Pure.
vk::Result<std::wstring> menu_label(const std::string& text, const std::optional<Shortcut>& accelerator = {});

// A popup menu built from a page's menu tree as it is at build time. Each pickable node (item, check
// item, predefined item) gets its own command id; disabled items, check marks, submenus and
// separators as in the tree.
class NodeMenu {
 public:
  static vk::Result<NodeMenu> build(const MenuNode& menu);
  NodeMenu(NodeMenu&& other) noexcept;
  NodeMenu& operator=(NodeMenu&&) = delete;
  ~NodeMenu();

  HMENU handle() const { return menu_; }
  // The node a command id stands for; null for 0 and ids not given out.
  std::shared_ptr<MenuNode> node(UINT command) const;

 private:
  NodeMenu() = default;
  vk::Result<void> fill(HMENU into, const MenuNode& menu);

  HMENU menu_ = nullptr;
  std::vector<std::shared_ptr<MenuNode>> commands_;  // command id n is commands_[n - 1]
};

// Shows `menu` at `at` (screen, physical pixels) for `owner` and answers the command id picked, 0 for
// none. Returns when the menu has closed.
UINT track_popup(HWND owner, HMENU menu, POINT at);

}  // namespace webshell::windows
