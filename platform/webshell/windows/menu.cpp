// Native menus: made from entries (the tray's) and changed in place, or built from a page's menu tree
// each time one is shown.
#include "menu.hpp"
#include "win_app.hpp"

#include <vk/win32_text.hpp>

#include <map>

namespace webshell::windows {
namespace {

// Each failure path below calls this directly after the failing Win32 call, before any other call
// on the thread.
vk::Error menu_error() { return vk::text::last_system_error(); }

// A null text is passed only for separators; the label only has to last for the call.
vk::Result<void> append_entry(HMENU menu, UINT flags, UINT_PTR id, const std::wstring* text) {
  if (!::AppendMenuW(menu, flags, id, text ? text->c_str() : nullptr)) return menu_error();
  return {};
}

// The menu of make_menu: its items keep it alive, as they outlive the Menu itself (the tray's items
// are relabelled long after the menu was dropped). DestroyMenu is not bound to a thread.
struct SharedMenu {
  // Each WinMenuItem and the WinMenu hold a reference, so the handle is destroyed when the last of
  // them goes.
  HMENU handle = nullptr;
  ~SharedMenu() {
    if (handle) ::DestroyMenu(handle);
  }
};

// Both setters run their change on the main thread through call_main and return the closure's own
// result, so the closure has finished before they return; that is what lets it capture `label` and
// `enabled` by reference.
class WinMenuItem final : public MenuItem {
 public:
  WinMenuItem(WinApp& app, std::string id, std::shared_ptr<SharedMenu> menu, UINT command)
      : app_(app), id_(std::move(id)), menu_(std::move(menu)), command_(command) {}
  const std::string& id() const override { return id_; }
  vk::Result<void> set_text(const std::string& text) override {
    // Widening and escaping happen on the calling thread. No accelerator is passed, so the new
    // text carries no tab part.
    VK_TRY_ASSIGN(std::wstring label, menu_label(text));
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      info.fMask = MIIM_STRING;
      info.dwTypeData = label.data();
      // FALSE means command_ is read as a command id, not a position.
      if (!::SetMenuItemInfoW(menu_->handle, command_, FALSE, &info)) return menu_error();
      return {};
    });
  }
  vk::Result<void> set_enabled(bool enabled) override {
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      const UINT state = MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED);
      // EnableMenuItem answers -1 only when no item has that command id.
      if (::EnableMenuItem(menu_->handle, command_, state) == static_cast<BOOL>(-1))
        return vk::error("menu item " + id_ + " is gone");
      return {};
    });
  }

 private:
  WinApp& app_;
  std::string id_;
  std::shared_ptr<SharedMenu> menu_;
  UINT command_;
};

// ids_ maps the command ids given out by make_menu to the entries' ids, so a picked command can be
// answered as an entry id.
class WinMenu final : public Menu {
 public:
  explicit WinMenu(std::shared_ptr<SharedMenu> menu) : menu_(std::move(menu)) {}
  std::vector<std::shared_ptr<MenuItem>> items() const override { return items_; }

  void add(std::shared_ptr<MenuItem> item, UINT command) {
    ids_[command] = item->id();
    items_.push_back(std::move(item));
  }
  const std::shared_ptr<SharedMenu>& menu() const { return menu_; }
  // Command 0, which track_popup answers when nothing was picked, is never given out, so it yields
  // nullopt.
  std::optional<std::string> id_of(UINT command) const {
    auto it = ids_.find(command);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::shared_ptr<SharedMenu> menu_;
  std::vector<std::shared_ptr<MenuItem>> items_;
  std::map<UINT, std::string> ids_;
};

// Only these keys get a short name; any other key answers null and accelerator_text spells it
// itself.
const char* key_text(const std::string& key) {
  static const std::map<std::string, const char*> names = {
      {"Escape", "Esc"},   {"Delete", "Del"},    {"Insert", "Ins"},      {"PageUp", "PgUp"},
      {"PageDown", "PgDn"}, {"ArrowUp", "Up"},   {"ArrowDown", "Down"},  {"ArrowLeft", "Left"},
      {"ArrowRight", "Right"}};
  auto it = names.find(key);
  return it == names.end() ? nullptr : it->second;
}

}  // namespace

// The modifiers always come in this order, whatever the bits: Control|Shift with key "k" gives
// "Ctrl+Shift+K", and Alt with "ArrowUp" gives "Alt+Up".
std::string accelerator_text(const Shortcut& shortcut) {
  std::string out;
  const std::uint32_t m = shortcut.modifiers;
  if (m & Shortcut::Control) out += "Ctrl+";
  if (m & Shortcut::Alt) out += "Alt+";
  if (m & Shortcut::Shift) out += "Shift+";
  if (m & Shortcut::Super) out += "Win+";
  if (const char* name = key_text(shortcut.key)) {
    out += name;
  } else if (shortcut.key.size() == 1 && shortcut.key[0] >= 'a' && shortcut.key[0] <= 'z') {
    out += static_cast<char>(shortcut.key[0] - 'a' + 'A');
  } else {
    out += shortcut.key;
  }
  return out;
}

// "Save & Quit" with Ctrl and "s" becomes L"Save && Quit\tCtrl+S".
vk::Result<std::wstring> menu_label(const std::string& text, const std::optional<Shortcut>& accelerator) {
  VK_TRY_ASSIGN(std::wstring wide, vk::text::widen(text));
  std::wstring label;
  label.reserve(wide.size());
  for (wchar_t c : wide) {
    if (c == L'&') label += L'&';
    label += c;
  }
  if (accelerator) {
    VK_TRY_ASSIGN(std::wstring accel, vk::text::widen(accelerator_text(*accelerator)));
    label += L'\t' + accel;
  }
  return label;
}

// ---- menus from a page's tree -------------------------------------------------------------------

vk::Result<NodeMenu> NodeMenu::build(const MenuNode& menu) {
  // menu_ is set before fill, so on any failure the destructor of `out` destroys the popup along
  // with the submenus already attached.
  NodeMenu out;
  out.menu_ = ::CreatePopupMenu();
  if (!out.menu_) return menu_error();
  VK_TRY(out.fill(out.menu_, menu));
  return out;
}

// The source is left null, so its destructor destroys nothing.
NodeMenu::NodeMenu(NodeMenu&& other) noexcept
    : menu_(std::exchange(other.menu_, nullptr)), commands_(std::move(other.commands_)) {}

NodeMenu::~NodeMenu() {
  if (menu_) ::DestroyMenu(menu_);  // and its submenus with it
}

std::shared_ptr<MenuNode> NodeMenu::node(UINT command) const {
  // Command ids start at 1. For example, id 1 reads commands_[0].
  if (command == 0 || command > commands_.size()) return nullptr;
  return commands_[command - 1];
}

// commands_ is shared across the recursion, so ids are unique in the whole tree and given
// depth-first: for [A, Submenu{B, C}, D], A=1, B=2, C=3 and D=4.
vk::Result<void> NodeMenu::fill(HMENU into, const MenuNode& menu) {
  for (const auto& n : menu.items) {
    // A separator's text, accelerator and enabled state are not used.
    if (n->kind == MenuNode::Kind::Predefined && n->predefined == PredefinedItem::Separator) {
      VK_TRY(append_entry(into, MF_SEPARATOR, 0, nullptr));
      continue;
    }
    VK_TRY_ASSIGN(std::wstring label, menu_label(n->text, n->accelerator));
    const UINT state = n->enabled ? MF_ENABLED : MF_GRAYED;
    // The enabled state and label go on the entry that opens the submenu.
    if (n->kind == MenuNode::Kind::Submenu || n->kind == MenuNode::Kind::Menu) {
      HMENU sub = ::CreatePopupMenu();
      if (!sub) return menu_error();
      // The submenu is filled before it is attached. Once it is appended with MF_POPUP, the parent
      // owns it; before that it has to be destroyed here.
      auto filled = fill(sub, *n);
      if (filled) filled = append_entry(into, MF_POPUP | MF_STRING | state, reinterpret_cast<UINT_PTR>(sub), &label);
      if (!filled) {
        ::DestroyMenu(sub);  // not yet the parent's
        return filled;
      }
      continue;
    }
    // The node is pushed first, so commands_.size() is the new item's 1-based id.
    commands_.push_back(n);
    // Only Check nodes can show a mark; items and predefined items are always unchecked.
    const UINT checked = n->kind == MenuNode::Kind::Check && n->checked ? MF_CHECKED : MF_UNCHECKED;
    VK_TRY(append_entry(into, MF_STRING | state | checked, commands_.size(), &label));
  }
  return {};
}

UINT track_popup(HWND owner, HMENU menu, POINT at) {
  // The owner in the foreground is what makes a click elsewhere close the menu; the message posted
  // after it lets the menu's loop finish its close before the next menu.
  ::SetForegroundWindow(owner);
  // TPM_RETURNCMD makes the call return the picked id instead of sending WM_COMMAND. The alignment
  // follows the system's menu drop setting.
  UINT flags = TPM_RETURNCMD | TPM_RIGHTBUTTON;
  flags |= ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  const BOOL picked = ::TrackPopupMenu(menu, flags, at.x, at.y, 0, owner, nullptr);
  ::PostMessageW(owner, WM_NULL, 0, 0);
  // The result is 0 when the menu was dismissed or the call failed.
  return picked > 0 ? static_cast<UINT>(picked) : 0;
}

// ---- the plug-in parts --------------------------------------------------------------------------

vk::Result<std::shared_ptr<Menu>> make_menu(WinApp& app, const std::vector<MenuEntry>& entries) {
  // Ids count only the non-separator entries: [Show, separator, Quit] gives Show=1 and Quit=2.
  return app.call_main<vk::Result<std::shared_ptr<Menu>>>([&]() -> vk::Result<std::shared_ptr<Menu>> {
    auto shared = std::make_shared<SharedMenu>();
    shared->handle = ::CreatePopupMenu();
    // Here the handle is null, so SharedMenu's destructor does nothing. A later failure drops
    // `menu` and `shared`, and that destroys the partly filled menu.
    if (!shared->handle) return menu_error();
    auto menu = std::make_shared<WinMenu>(shared);
    UINT command = 0;
    for (const auto& e : entries) {
      if (e.kind == MenuEntry::Kind::Separator) {
        VK_TRY(append_entry(shared->handle, MF_SEPARATOR, 0, nullptr));
        continue;
      }
      VK_TRY_ASSIGN(std::wstring label, menu_label(e.text));
      ++command;
      VK_TRY(append_entry(shared->handle, MF_STRING | (e.enabled ? MF_ENABLED : MF_GRAYED), command, &label));
      menu->add(std::make_shared<WinMenuItem>(app, e.id, shared, command), command);
    }
    return std::shared_ptr<Menu>(menu);
  });
}

// Null, or a menu of another kind, gives null.
HMENU native_menu(const Menu* menu) {
  const auto* m = dynamic_cast<const WinMenu*>(menu);
  return m ? m->menu()->handle : nullptr;
}

std::optional<std::string> track_native_menu(HWND owner, const Menu& menu, POINT at) {
  const auto* m = dynamic_cast<const WinMenu*>(&menu);
  if (!m) return std::nullopt;
  // Nothing picked (0) gives nullopt.
  return m->id_of(track_popup(owner, m->menu()->handle, at));
}

std::shared_ptr<MenuNode> track_node_menu(HWND owner, const MenuNode& menu, POINT at) {
  // The menu is built anew for each showing and destroyed on return. The node returned stays alive
  // through its shared pointer. If the build fails, no menu is shown and null is returned.
  auto built = NodeMenu::build(menu);
  if (!built) return nullptr;
  return built->node(track_popup(owner, built->handle(), at));
}

}  // namespace webshell::windows
