// The menu module: menus, submenus, items, check items and the predefined items this platform has,
// built by a page, held by resource id and popped up as a context menu of a window. A chosen item
// is reported to the pages of that window as "zyr://menu-event" {id} and to the app's menu-event
// handlers; predefined items act on the window themselves. The app-wide and macOS menu bars, and
// items with icons, have no counterpart here.
#include "modules.hpp"

#include <webshell/menu.hpp>

#include <vk/random.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace webshell {
namespace {

using nlohmann::json;
using Node = std::shared_ptr<MenuNode>;

// The event name that pages receive when an item is chosen.
constexpr const char* kMenuEvent = "zyr://menu-event";

// Maps the name a page passes as "item" to the enum and to the item's default text. Separator has
// empty text.
struct PredefinedName {
  const char* name;
  PredefinedItem item;
  const char* text;
};
constexpr std::array<PredefinedName, 10> kPredefined = {{
    {"Separator", PredefinedItem::Separator, ""},
    {"Copy", PredefinedItem::Copy, "Copy"},
    {"Cut", PredefinedItem::Cut, "Cut"},
    {"Paste", PredefinedItem::Paste, "Paste"},
    {"SelectAll", PredefinedItem::SelectAll, "Select All"},
    {"Undo", PredefinedItem::Undo, "Undo"},
    {"Redo", PredefinedItem::Redo, "Redo"},
    {"Minimize", PredefinedItem::Minimize, "Minimize"},
    {"Maximize", PredefinedItem::Maximize, "Maximize"},
    {"CloseWindow", PredefinedItem::CloseWindow, "Close Window"},
}};
// Predefined items of other platforms' menu bars and application menus.
constexpr std::array<const char*, 8> kPredefinedElsewhere = {"About",    "Hide", "HideOthers", "ShowAll",
                                                             "Services", "Quit", "Fullscreen", "BringAllToFront"};

// These strings match the "kind" names that new_node accepts. The fallback after the switch covers
// a value outside the enum.
const char* kind_name(MenuNode::Kind kind) {
  switch (kind) {
    case MenuNode::Kind::Menu: return "Menu";
    case MenuNode::Kind::Submenu: return "Submenu";
    case MenuNode::Kind::Item: return "MenuItem";
    case MenuNode::Kind::Check: return "Check";
    case MenuNode::Kind::Predefined: return "Predefined";
  }
  return "MenuItem";
}

// Only these two kinds may hold items. A top Menu differs from a Submenu only in that items_arg
// refuses to nest it.
bool has_items(const MenuNode& n) { return n.kind == MenuNode::Kind::Menu || n.kind == MenuNode::Kind::Submenu; }

// A page's menus stay small enough to walk and to show at once: a tree holds at most kMaxMenuNodes
// nodes, and an item sits at most kMaxMenuDepth levels below its menu.
constexpr std::size_t kMaxMenuDepth = 16;
// The count covers the top node and every node below it, the same way tree_size counts.
constexpr std::size_t kMaxMenuNodes = 4096;

// The menu holding `node`, the one holding that, and so on up to the tree's top (its first entry is
// `node` itself). Bounded: a node has one parent and a tree is kMaxMenuDepth deep at most.
std::vector<const MenuNode*> ancestry(const MenuNode& node) {
  // The walk stops at the first node whose parent link is empty or expired, so the last entry is
  // the tree's top. items_arg relies on this to size the whole tree.
  std::vector<const MenuNode*> out{&node};
  for (Node up = node.parent.lock(); up; up = up->parent.lock()) out.push_back(up.get());
  return out;
}

struct TreeSize {
  std::size_t nodes = 0;
  std::size_t height = 0;  // levels of items below the node
};

// Walked with a stack of its own: the bounds hold for every tree, yet no walk should lean on them.
TreeSize tree_size(const MenuNode& top) {
  // The top is level 0 and height is the deepest level found. A menu holding a submenu that holds
  // one item gives nodes=3 and height=2.
  TreeSize size;
  std::vector<std::pair<const MenuNode*, std::size_t>> stack{{&top, 0}};
  while (!stack.empty()) {
    auto [n, level] = stack.back();
    stack.pop_back();
    ++size.nodes;
    size.height = std::max(size.height, level);
    for (const Node& item : n->items) stack.emplace_back(item.get(), level + 1);
  }
  return size;
}

json describe(const ModuleCall& mc, const Node& n) {
  // The rid is looked up for the calling page, so each page sees its own resource ids for the same
  // node.
  return {{"rid", mc.app.resources().id_of(n, mc.call.page.get())}, {"id", n->id}, {"kind", kind_name(n->kind)}};
}

// Depth-first search in item order. Ids are not kept unique, so the earliest match wins. Recursion
// depth is bounded by kMaxMenuDepth.
Node find_by_id(const MenuNode& menu, const std::string& id) {
  for (const auto& n : menu.items) {
    if (n->id == id) return n;
    if (auto inner = find_by_id(*n, id)) return inner;
  }
  return nullptr;
}

vk::Result<Node> node_of(const ModuleCall& mc, ResourceId rid) {
  return mc.app.resources().get_as<MenuNode>(rid, "a menu or menu item", mc.call.page.get());
}

// menu_of accepts a Menu or a Submenu, and item_of accepts every kind but a top Menu, so a submenu
// passes both.
vk::Result<Node> menu_of(const ModuleCall& mc, ResourceId rid) {
  VK_TRY_ASSIGN(Node n, node_of(mc, rid));
  if (!has_items(*n)) return vk::error("resource " + std::to_string(rid) + " is not a menu");
  return n;
}

vk::Result<Node> item_of(const ModuleCall& mc, ResourceId rid) {
  VK_TRY_ASSIGN(Node n, node_of(mc, rid));
  if (n->kind == MenuNode::Kind::Menu)
    return vk::error("resource " + std::to_string(rid) + " is not a menu item");
  return n;
}

// The items to put into `menu`, all checked before any goes in: each is in no menu yet, none holds
// `menu`, and the tree stays within its bounds.
vk::Result<std::vector<Node>> items_arg(const ModuleCall& mc, const CallArgs& args, const MenuNode& menu) {
  VK_TRY_ASSIGN(const json* list, args.find("items"));
  if (!list->is_array()) return args.invalid("items", invalid_type(*list, "a sequence of resource ids"));
  // above starts with menu itself, so passing the menu as its own item is caught as containing its
  // own menu. nodes starts from the size of the whole current tree.
  const std::vector<const MenuNode*> above = ancestry(menu);
  std::size_t nodes = tree_size(*above.back()).nodes;
  std::vector<Node> out;
  for (const json& v : *list) {
    auto rid = read_u32(v);
    if (!rid) return args.invalid("items", rid.error());
    VK_TRY_ASSIGN(Node n, mc.app.resources().get_as<MenuNode>(*rid, "a menu item", mc.call.page.get()));
    const std::string named = "resource " + std::to_string(*rid);
    if (n->kind == MenuNode::Kind::Menu)
      return vk::error(named + " is a menu; a menu goes inside another as a submenu");
    if (std::find(above.begin(), above.end(), n.get()) != above.end())
      return vk::error(named + " would contain its own menu");
    // An expired parent means the node is in no menu. The same item given twice in one list is
    // refused too.
    if (!n->parent.expired() || std::find(out.begin(), out.end(), n) != out.end())
      return vk::error(named + " is already an item of a menu; remove it from there first");
    const TreeSize size = tree_size(*n);
    // The new item sits at level above.size() below the top, so its deepest item lands at
    // above.size()+height. Under a top menu (above.size()=1), a submenu of height 15 fits and one
    // of height 16 is refused.
    if (above.size() + size.height > kMaxMenuDepth)
      return vk::error(named + " would nest menus more than " + std::to_string(kMaxMenuDepth) + " levels deep");
    // The count builds up across the whole list, so the batch as a whole must fit the bound, not
    // each item alone.
    nodes += size.nodes;
    if (nodes > kMaxMenuNodes)
      return vk::error(named + " would make a menu of more than " + std::to_string(kMaxMenuNodes) + " items");
    out.push_back(std::move(n));
  }
  return out;
}

// Puts checked items into `menu` at `at`.
void put_in(const Node& menu, std::size_t at, const std::vector<Node>& items) {
  // Expects items already checked by items_arg and at <= menu->items.size(). Setting parent is
  // what later marks each item as taken.
  for (const Node& n : items) n->parent = menu;
  menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
}

// Takes the item at `at` out of `menu`; it may go into another menu then.
Node take_out(const Node& menu, std::size_t at) {
  // The copy keeps the node alive past erase. Resetting parent lets items_arg accept it again in
  // another menu.
  Node removed = menu->items[at];
  menu->items.erase(menu->items.begin() + static_cast<std::ptrdiff_t>(at));
  removed->parent.reset();
  return removed;
}

vk::Result<std::optional<Shortcut>> accelerator_arg(const CallArgs& args) {
  VK_TRY_ASSIGN(std::optional<std::string> text, args.optional_text("accelerator"));
  // A missing accelerator gives an empty optional, so set_accelerator without one clears the
  // shortcut.
  if (!text) return std::optional<Shortcut>();
  // The cross-platform spelling of the primary modifier is Control here.
  std::string spelled = *text;
  // Only a leading alias is rewritten: "CmdOrCtrl+S" becomes "Control+S".
  for (const char* alias : {"CommandOrControl", "CmdOrCtrl", "CmdOrControl", "CommandOrCtrl"})
    if (spelled.starts_with(alias)) spelled = "Control" + spelled.substr(std::string_view(alias).size());
  auto parsed = parse_shortcut(spelled);
  if (!parsed) return args.invalid("accelerator", parsed.error());
  return std::optional<Shortcut>(std::move(*parsed));
}

vk::Result<json> new_node(const ModuleCall& mc, std::string kind, CallArgs opts) {
  App& app = mc.app;
  const CallArgs& args = mc.args;
  auto node = std::make_shared<MenuNode>();
  // The kind comes from the call's own "kind" argument and everything else from opts, so a bad
  // kind is reported against "kind".
  if (kind == "Menu") {
    node->kind = MenuNode::Kind::Menu;
  } else if (kind == "Submenu") {
    node->kind = MenuNode::Kind::Submenu;
  } else if (kind == "MenuItem") {
    node->kind = MenuNode::Kind::Item;
  } else if (kind == "Check") {
    node->kind = MenuNode::Kind::Check;
  } else if (kind == "Predefined") {
    node->kind = MenuNode::Kind::Predefined;
    VK_TRY_ASSIGN(std::string item, opts.text("item"));
    const auto* found = std::find_if(kPredefined.begin(), kPredefined.end(),
                                     [&](const PredefinedName& p) { return item == p.name; });
    if (found == kPredefined.end()) {
      // Names known from other platforms get a not-supported error, and any other name is an
      // invalid argument.
      if (std::find(kPredefinedElsewhere.begin(), kPredefinedElsewhere.end(), item) != kPredefinedElsewhere.end())
        return vk::error("predefined menu item " + item + " is not supported on this platform");
      return opts.invalid("item", "unknown predefined menu item `" + item + "`");
    }
    node->predefined = found->item;
    node->text = found->text;
  } else if (kind == "Icon") {
    return vk::error("menu items with icons are not supported on this platform");
  } else {
    return args.invalid("kind", "unknown variant `" + kind +
                                    "`, expected one of `Menu`, `Submenu`, `MenuItem`, `Check`, `Predefined`, `Icon`");
  }

  VK_TRY_ASSIGN(std::optional<std::string> id, opts.optional_text("id"));
  // Without an id the node gets a random UUID. Given ids are not checked against others.
  node->id = id ? *id : vk::text::uuid_v4();
  VK_TRY_ASSIGN(std::optional<std::string> text, opts.optional_text("text"));
  // A given text replaces the predefined item's default text.
  if (text) node->text = *text;
  VK_TRY_ASSIGN(node->enabled, opts.optional_flag("enabled", true));
  VK_TRY_ASSIGN(node->checked, opts.optional_flag("checked", false));
  VK_TRY_ASSIGN(node->accelerator, accelerator_arg(opts));
  VK_TRY_ASSIGN(const json* items, opts.find("items", false));
  if (items && !items->is_null()) {
    // The new node's ancestry is just itself, so items_arg checks the items against a fresh, empty
    // tree.
    if (!has_items(*node)) return opts.invalid("items", "only a menu or a submenu holds items");
    VK_TRY_ASSIGN(std::vector<Node> held, items_arg(mc, opts, *node));
    put_in(node, 0, held);
  }
  VK_TRY_ASSIGN(const ResourceId rid, app.resources().add_for(node, mc.call.page.get()));
  return json{{"rid", rid}, {"id", node->id}};
}

vk::Result<json> popup(const ModuleCall& mc, ResourceId rid) {
  App& app = mc.app;
  const CallArgs& args = mc.args;
  VK_TRY_ASSIGN(Node menu, menu_of(mc, rid));
  VK_TRY_ASSIGN(std::optional<std::string> label, args.optional_text("window"));
  // Defaults to the window of the page that made the call.
  const std::string window_label = label ? *label : mc.call.window_label;
  auto window = app.get_window(window_label);
  if (!window) return vk::error("window not found: " + window_label);
  std::optional<LogicalPosition> at;
  VK_TRY_ASSIGN(const json* position, args.find("at", false));
  if (position && !position->is_null()) {
    const CallArgs p(mc.call.command, *position);
    // Values are read from the "at" object, but errors are reported against the "at" argument.
    auto number = [&](std::string_view key) -> vk::Result<double> {
      VK_TRY_ASSIGN(const json* v, p.find(key));
      if (!v->is_number()) return args.invalid("at", invalid_type(*v, "f64"));
      return v->get<double>();
    };
    if (!position->is_object()) return args.invalid("at", invalid_type(*position, "a position {x, y}"));
    VK_TRY_ASSIGN(double x, number("x"));
    VK_TRY_ASSIGN(double y, number("y"));
    at = LogicalPosition{x, y};
  }
  // The callback holds the app only weakly, so a choice made after the app is gone does nothing.
  // The label is copied because the call has ended by then.
  std::weak_ptr<App> weak = app.shared_from_this();
  VK_TRY(window->popup_menu(menu, at, [weak, window_label](const Node& n) {
    if (auto strong = weak.lock()) menu_item_chosen(*strong, window_label, n);
  }));
  return json(nullptr);
}

enum class Place { append, prepend, insert };

ModuleCommand place_items(std::string_view name, Place place) {
  return command("menu", name, {"rid"}, [place](const ModuleCall& mc, ResourceId rid) -> vk::Result<json> {
    VK_TRY_ASSIGN(Node menu, menu_of(mc, rid));
    VK_TRY_ASSIGN(std::vector<Node> items, items_arg(mc, mc.args, *menu));
    // append puts items at the end and prepend at 0. insert takes "position", which may equal the
    // size and then acts like append.
    std::size_t at = place == Place::append ? menu->items.size() : 0;
    if (place == Place::insert) {
      VK_TRY_ASSIGN(at, mc.args.u32("position"));
      if (at > menu->items.size())
        return mc.args.invalid("position", "position " + std::to_string(at) + " is past the end of a menu of " +
                                               std::to_string(menu->items.size()) + " items");
    }
    put_in(menu, at, items);
    return json(nullptr);
  });
}

vk::Result<Node> check_item_of(const ModuleCall& mc, ResourceId rid) {
  VK_TRY_ASSIGN(Node item, item_of(mc, rid));
  if (item->kind != MenuNode::Kind::Check)
    return vk::error("resource " + std::to_string(rid) + " is not a check menu item");
  return item;
}

// A command on a menu or submenu, the argument "rid".
template <class F>
ModuleCommand on_menu(std::string_view name, F body) {
  return on_held("menu", name, menu_of, std::move(body));
}

// A command on an item (a submenu too), the argument "rid"; `check`: on check items only.
template <class F>
ModuleCommand on_item(std::string_view name, F body, bool check = false) {
  return on_held("menu", name, check ? check_item_of : item_of, std::move(body));
}

}  // namespace

void menu_item_chosen(App& app, const std::optional<std::string>& window_label, const Node& node) {
  // Predefined items act on the window themselves and emit no event. With no window label, or no
  // such window, the choice is ignored.
  if (node->kind == MenuNode::Kind::Predefined) {
    auto window = window_label ? app.get_window(*window_label) : nullptr;
    if (!window) return;
    auto view = window->webview();
    auto edit = [&](EditingCommand c) {
      // Editing commands go to the window's web view, if it has one, and their results are
      // ignored.
      if (view) (void)view->run_editing_command(c);
    };
    switch (node->predefined) {
      case PredefinedItem::Separator: break;
      case PredefinedItem::Copy: edit(EditingCommand::Copy); break;
      case PredefinedItem::Cut: edit(EditingCommand::Cut); break;
      case PredefinedItem::Paste: edit(EditingCommand::Paste); break;
      case PredefinedItem::SelectAll: edit(EditingCommand::SelectAll); break;
      case PredefinedItem::Undo: edit(EditingCommand::Undo); break;
      case PredefinedItem::Redo: edit(EditingCommand::Redo); break;
      case PredefinedItem::Minimize: (void)window->minimize(); break;
      case PredefinedItem::Maximize: (void)window->toggle_maximize(); break;
      // The close request: the window-event hook decides, as for the window's own close button.
      case PredefinedItem::CloseWindow: (void)window->close(); break;
    }
    return;
  }
  // A check item flips before the event is sent, so handlers that ask is_checked see the new
  // state.
  if (node->kind == MenuNode::Kind::Check) node->checked = !node->checked;
  const std::string payload = json{{"id", node->id}}.dump();
  (void)(window_label ? app.emit_to(*window_label, kMenuEvent, payload) : app.emit(kMenuEvent, payload));
  app.dispatch_menu_event(node->id);
}

void add_menu_commands(std::vector<ModuleCommand>& out) {
  out.push_back(command("menu", "new", {"kind", "options"}, new_node));
  out.push_back(place_items("append", Place::append));
  out.push_back(place_items("prepend", Place::prepend));
  out.push_back(place_items("insert", Place::insert));
  out.push_back(command("menu", "popup", {"rid"}, popup));
  out.push_back(on_menu("items", [](const ModuleCall& mc, const Node& menu) -> vk::Result<json> {
    json list = json::array();
    for (const auto& n : menu->items) list.push_back(describe(mc, n));
    return list;
  }));
  out.push_back(on_menu("get", [](const ModuleCall& mc, const Node& menu) -> vk::Result<json> {
    VK_TRY_ASSIGN(std::string id, mc.args.text("id"));
    auto found = find_by_id(*menu, id);
    return found ? describe(mc, found) : json(nullptr);
  }));
  out.push_back(on_menu("remove", [](const ModuleCall& mc, const Node& menu) -> vk::Result<json> {
    VK_TRY_ASSIGN(ResourceId rid, mc.args.u32("item"));
    VK_TRY_ASSIGN(Node item, node_of(mc, rid));
    // Matched by node identity among direct items only, so an item nested in a submenu is not
    // found here.
    auto it = std::find(menu->items.begin(), menu->items.end(), item);
    if (it == menu->items.end())
      return vk::error("resource " + std::to_string(rid) + " is not an item of menu " +
                       std::to_string(mc.app.resources().id_of(menu, mc.call.page.get())));
    take_out(menu, static_cast<std::size_t>(it - menu->items.begin()));
    return json(nullptr);
  }));
  out.push_back(on_menu("remove_at", [](const ModuleCall& mc, const Node& menu) -> vk::Result<json> {
    VK_TRY_ASSIGN(std::uint32_t position, mc.args.u32("position"));
    // A position past the end gives null rather than an error. Otherwise the removed item is
    // described, and it stays a resource that can go into another menu.
    if (position >= menu->items.size()) return json(nullptr);
    return describe(mc, take_out(menu, position));
  }));
  out.push_back(
      on_item("text", [](const ModuleCall&, const Node& item) -> vk::Result<json> { return json(item->text); }));
  out.push_back(on_item("is_enabled",
                        [](const ModuleCall&, const Node& item) -> vk::Result<json> { return json(item->enabled); }));
  out.push_back(on_item("set_text", [](const ModuleCall& mc, const Node& item) -> vk::Result<json> {
    VK_TRY_ASSIGN(item->text, mc.args.text("text"));
    return json(nullptr);
  }));
  out.push_back(on_item("set_enabled", [](const ModuleCall& mc, const Node& item) -> vk::Result<json> {
    VK_TRY_ASSIGN(item->enabled, mc.args.flag("enabled"));
    return json(nullptr);
  }));
  out.push_back(on_item("set_accelerator", [](const ModuleCall& mc, const Node& item) -> vk::Result<json> {
    VK_TRY_ASSIGN(item->accelerator, accelerator_arg(mc.args));
    return json(nullptr);
  }));
  // true limits these two commands to check items.
  out.push_back(on_item(
      "is_checked", [](const ModuleCall&, const Node& item) -> vk::Result<json> { return json(item->checked); }, true));
  out.push_back(on_item(
      "set_checked",
      [](const ModuleCall& mc, const Node& item) -> vk::Result<json> {
        VK_TRY_ASSIGN(item->checked, mc.args.flag("checked"));
        return json(nullptr);
      },
      true));
  // Menu items carry no icons here; the app-wide and window menu bars and the macOS application menus.
  add_not_supported_here(out, "menu",
                         {"set_icon", "create_default", "set_as_app_menu", "set_as_window_menu",
                          "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"});
}

}  // namespace webshell
