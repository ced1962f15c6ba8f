/*
 * Tests the Win32 menu code in two layers. First come the text helpers and NodeMenu::build, which
 * turn a page's MenuNode tree into menus read back through GetMenuItemInfoW. Then menus are really
 * shown by track_node_menu and track_native_menu, driven by keys queued on the test's own thread
 * before each popup's loop starts. Native menus come from an app that app_here builds on this
 * thread. Those tests also check that item objects relabel and disable the same HMENU in place,
 * and that the items keep it alive after the menu object is dropped.
 */
#include "../menu.hpp"
#include "../win_app.hpp"
#include "app_here.hpp"

#include <vk/win_input.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace webshell::windows {
namespace {

using testing::app_here;
using testing::drop_queued_keys;
using testing::OwnerWindow;
using testing::queue_keys;

TEST(MenuText, AcceleratorsAreSpelledAsWindowsMenusShowThem) {
  const struct {
    std::uint32_t modifiers;
    std::string key;
    std::string shown;
  } cases[] = {
      {Shortcut::Control, "k", "Ctrl+K"},
      {Shortcut::Shift | Shortcut::Control, "ArrowUp", "Ctrl+Shift+Up"},
      {Shortcut::Super | Shortcut::Alt, "F4", "Alt+Win+F4"},
      {Shortcut::Control | Shortcut::Alt | Shortcut::Shift, "Escape", "Ctrl+Alt+Shift+Esc"},
      {0, "Delete", "Del"},
      {Shortcut::Control, "PageDown", "Ctrl+PgDn"},
      {Shortcut::Shift, "1", "Shift+1"},
      {Shortcut::Alt, "Space", "Alt+Space"},
  };
  // Modifiers are spelled in a fixed order (Ctrl, Alt, Shift, Win) whatever bits are set, letters
  // are upper-cased and long key names are shortened. For example, Super|Alt with F4 gives
  // Alt+Win+F4, and Control with PageDown gives Ctrl+PgDn.
  for (const auto& c : cases) EXPECT_EQ(accelerator_text({c.modifiers, c.key}), c.shown) << c.key;
}

TEST(MenuText, AmpersandsShowAsTextAndTheAcceleratorFollowsATab) {
  const struct {
    std::string text;
    std::optional<Shortcut> accelerator;
    std::wstring label;
  } cases[] = {
      {"Save & Quit", std::nullopt, L"Save && Quit"},
      {"&&", std::nullopt, L"&&&&"},
      {"&Open", Shortcut{Shortcut::Control, "o"}, L"&&Open\tCtrl+O"},
      {"\xC3\xBC \xE2\x9C\x93 \xF0\x9F\x98\x80", std::nullopt, L"\u00FC \u2713 \U0001F600"},
      {"", std::nullopt, L""},
  };
  // Every & is doubled so Windows shows it as text rather than as a mnemonic marker, e.g. "&&"
  // becomes four. The accelerator text follows a tab.
  for (const auto& c : cases) {
    auto label = menu_label(c.text, c.accelerator);
    ASSERT_TRUE(label) << c.text;
    EXPECT_EQ(*label, c.label) << c.text;
  }
  // Bytes that are not valid UTF-8 give an error instead of a label.
  EXPECT_FALSE(menu_label("bad \xFF byte"));
}

// ---- menus built from a page's tree -------------------------------------------------------------

std::shared_ptr<MenuNode> node(MenuNode::Kind kind, std::string id, std::string text,
                               std::vector<std::shared_ptr<MenuNode>> items = {}) {
  auto n = std::make_shared<MenuNode>();
  n->kind = kind;
  n->id = std::move(id);
  n->text = std::move(text);
  n->items = std::move(items);
  return n;
}

// The id is made from the text, e.g. Copy gives "p-Copy".
std::shared_ptr<MenuNode> predefined(PredefinedItem item, std::string text) {
  auto n = node(MenuNode::Kind::Predefined, "p-" + text, text);
  n->predefined = item;
  return n;
}

// What a menu shows, read back from the system.
struct Shown {
  std::wstring text;
  UINT type = 0;
  UINT state = 0;
  UINT id = 0;
  HMENU submenu = nullptr;
};

// Reads the items by position; each text is capped at 255 characters plus the terminator.
std::vector<Shown> shown(HMENU menu) {
  std::vector<Shown> out;
  const int count = ::GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING | MIIM_SUBMENU;
    info.dwTypeData = text;
    info.cch = std::size(text);
    EXPECT_TRUE(::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info));
    out.push_back({text, info.fType, info.fState, info.wID, info.hSubMenu});
  }
  return out;
}

// The tree used below has six top entries: Open (Ctrl+O), a disabled Gone, a checked Wrap, a
// separator, More (Plain, then Deeper holding Copy), and a disabled, empty Off.
struct PageMenu {
  std::shared_ptr<MenuNode> open = node(MenuNode::Kind::Item, "open", "Open & Save");
  std::shared_ptr<MenuNode> gone = node(MenuNode::Kind::Item, "gone", "Gone");
  std::shared_ptr<MenuNode> wrap = node(MenuNode::Kind::Check, "wrap", "Wrap");
  std::shared_ptr<MenuNode> plain = node(MenuNode::Kind::Check, "plain", "Plain");
  std::shared_ptr<MenuNode> copy = predefined(PredefinedItem::Copy, "Copy");
  std::shared_ptr<MenuNode> deeper = node(MenuNode::Kind::Submenu, "deeper", "Deeper", {copy});
  std::shared_ptr<MenuNode> more = node(MenuNode::Kind::Submenu, "more", "More", {plain, deeper});
  std::shared_ptr<MenuNode> off = node(MenuNode::Kind::Submenu, "off", "Off");
  std::shared_ptr<MenuNode> root =
      node(MenuNode::Kind::Menu, "root", "", {open, gone, wrap, predefined(PredefinedItem::Separator, ""), more, off});

  PageMenu() {
    open->accelerator = Shortcut{Shortcut::Control, "o"};
    gone->enabled = false;
    wrap->checked = true;
    off->enabled = false;
  }
};

TEST(NodeMenu, ShowsTheTreeAsItIsWithACommandForEachPickableNode) {
  PageMenu page;
  auto built = NodeMenu::build(*page.root);
  ASSERT_TRUE(built) << built.error();

  const auto top = shown(built->handle());
  ASSERT_EQ(top.size(), 6u);
  EXPECT_EQ(top[0].text, L"Open && Save\tCtrl+O");
  EXPECT_FALSE(top[0].state & MFS_GRAYED);
  EXPECT_TRUE(top[1].state & MFS_GRAYED);
  EXPECT_TRUE(top[2].state & MFS_CHECKED);
  EXPECT_TRUE(top[3].type & MFT_SEPARATOR);
  EXPECT_EQ(top[4].text, L"More");
  ASSERT_NE(top[4].submenu, nullptr);
  EXPECT_EQ(top[5].text, L"Off");
  EXPECT_TRUE(top[5].state & MFS_GRAYED);
  ASSERT_NE(top[5].submenu, nullptr);
  // An empty submenu still gets its own HMENU, with no items in it.
  EXPECT_EQ(::GetMenuItemCount(top[5].submenu), 0);

  const auto more = shown(top[4].submenu);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].text, L"Plain");
  EXPECT_FALSE(more[0].state & MFS_CHECKED);
  ASSERT_NE(more[1].submenu, nullptr);
  const auto deeper = shown(more[1].submenu);
  ASSERT_EQ(deeper.size(), 1u);
  EXPECT_EQ(deeper[0].text, L"Copy");

  // Each command stands for its node, wherever it sits in the tree.
  const std::pair<UINT, std::shared_ptr<MenuNode>> commands[] = {
      {top[0].id, page.open}, {top[1].id, page.gone}, {top[2].id, page.wrap}, {more[0].id, page.plain},
      {deeper[0].id, page.copy}};
  std::vector<UINT> seen;
  for (const auto& [command, n] : commands) {
    EXPECT_NE(command, 0u);
    EXPECT_EQ(built->node(command), n) << n->id;
    seen.push_back(command);
  }
  std::sort(seen.begin(), seen.end());
  // Commands are unique across the whole tree, not only per level, so node() maps a command back
  // without being told which submenu it came from.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // Neither 0 nor a number past the highest command maps to a node.
  EXPECT_EQ(built->node(0), nullptr);
  EXPECT_EQ(built->node(seen.back() + 1), nullptr);

  // A text that is not UTF-8 is refused, and nothing is left behind.
  page.plain->text = "\xFF";
  EXPECT_FALSE(NodeMenu::build(*page.root));
}

class MenuShown : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vk::testing::windows_can_be_made()) GTEST_SKIP() << "no windows can be made here (no display)";
  }
};

TEST_F(MenuShown, TheNodePickedWithTheKeysIsAnsweredAndNoneWhenCancelled) {
  PageMenu page;
  OwnerWindow owner;
  const struct {
    const char* what;
    std::initializer_list<UINT> keys;
    std::shared_ptr<MenuNode> picked;
  } cases[] = {
      {"cancelled", {VK_ESCAPE}, nullptr},
      {"first item", {VK_DOWN, VK_RETURN}, page.open},
      {"check item past a disabled one", {VK_DOWN, VK_DOWN, VK_DOWN, VK_RETURN}, page.wrap},
      {"in a submenu", {VK_UP, VK_UP, VK_RIGHT, VK_RETURN}, page.plain},
  };
  // The popup's loop reads the queued keys in order. From nothing highlighted, Down lands on Open,
  // and each further Down moves one item, the grayed Gone included, so three reach Wrap. Up starts
  // from the bottom, so two reach More past the grayed Off, and Right opens it on Plain.
  for (const auto& c : cases) {
    queue_keys(owner.handle, c.keys);
    EXPECT_EQ(track_node_menu(owner.handle, *page.root, {40, 40}), c.picked) << c.what;
    // The menu must have used every queued key; a left-over key would drive the next case's menu.
    EXPECT_EQ(drop_queued_keys(), 0) << c.what;
    // The menu leaves its owner a message, so the owner's loop wakes once the menu is gone.
    MSG msg;
    EXPECT_TRUE(::PeekMessageW(&msg, owner.handle, WM_NULL, WM_NULL, PM_REMOVE)) << c.what;
  }
}

// ---- native menus -------------------------------------------------------------------------------

TEST_F(MenuShown, ANativeMenuIsRelabelledAndDisabledInPlaceAndReportsItsPicks) {
  // The app is built on this thread, so create_menu and the item setters run in place with no
  // loop.
  auto app = app_here();
  ASSERT_TRUE(app);
  auto made = app->create_menu({MenuEntry::item("toggle", "Open"), MenuEntry::item("settings", "Settings", false),
                                MenuEntry::separator(), MenuEntry::item("quit", "Quit")});
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<Menu> menu = *made;
  HMENU handle = native_menu(menu.get());
  ASSERT_NE(handle, nullptr);

  auto items = menu->items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->id(), "toggle");
  EXPECT_EQ(items[1]->id(), "settings");
  EXPECT_EQ(items[2]->id(), "quit");
  auto before = shown(handle);
  // Three entries give four system items: the separator is shown but is not in items(), so
  // items[2] ("quit") sits at position 3.
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(before[0].text, L"Open");
  EXPECT_TRUE(before[1].state & MFS_GRAYED);
  EXPECT_TRUE(before[2].type & MFT_SEPARATOR);

  ASSERT_TRUE(items[0]->set_text("Hide & rest"));
  ASSERT_TRUE(items[1]->set_enabled(true));
  ASSERT_TRUE(items[2]->set_enabled(false));
  // The text with a bad byte is refused and the item keeps "Quit", as the read-back below shows.
  EXPECT_FALSE(items[2]->set_text("\xFF"));
  auto after = shown(handle);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0].text, L"Hide && rest");
  EXPECT_FALSE(after[1].state & MFS_GRAYED);
  EXPECT_TRUE(after[3].state & MFS_GRAYED);
  EXPECT_EQ(after[3].text, L"Quit");

  OwnerWindow owner;
  queue_keys(owner.handle, {VK_DOWN, VK_DOWN, VK_RETURN});
  // Two Downs reach Settings, which is enabled now; the pick is answered as the entry's id. Escape
  // answers nullopt.
  EXPECT_EQ(track_native_menu(owner.handle, *menu, {40, 40}), std::optional<std::string>("settings"));
  queue_keys(owner.handle, {VK_ESCAPE});
  EXPECT_EQ(track_native_menu(owner.handle, *menu, {40, 40}), std::nullopt);

  // The items keep the menu: they are relabelled long after it was dropped.
  const auto kept = items[0];
  items.clear();
  menu.reset();
  ASSERT_TRUE(kept->set_text("Open"));
  // The HMENU taken before the drop still shows the new text, so it was not destroyed.
  EXPECT_EQ(shown(handle)[0].text, L"Open");
  // A null menu gives a null handle.
  EXPECT_EQ(native_menu(nullptr), nullptr);
}

}  // namespace
}  // namespace webshell::windows
