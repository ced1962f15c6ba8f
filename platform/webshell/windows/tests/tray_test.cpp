/*
 * Tests the Windows tray icon, starting with the pure helpers that cut tooltips and decide whether
 * the pointer has left the icon. A fixture then builds an app and creates trays whose callbacks
 * record every event, to cover the icon's life in the notification area, its id rules, calls from
 * workers, Explorer restarts, mouse messages, hovering and menus. The notification area's messages
 * are imitated by sending kTrayMessage straight to the tray's hidden window, found by class and
 * id, and NIM_MODIFY probes show whether the icon is held. Menus are driven by keys queued before
 * the message that opens them.
 */
#include "../tray.hpp"
#include "../win_app.hpp"
#include "app_here.hpp"

#include <webshell/menu.hpp>

#include <vk/win_input.hpp>

#include <gtest/gtest.h>

#include <shellapi.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace webshell::windows {
namespace {

using testing::app_here;
using testing::drop_queued_keys;
using testing::queue_keys;
using Kind = TrayIconEvent::Kind;
using Button = TrayIconEvent::Button;
using State = TrayIconEvent::ButtonState;

// The limit is szTip's length less the terminating zero, 127 UTF-16 units; when unit 126 is a high
// surrogate the cut takes one unit more.
TEST(TrayText, TooltipsAreCutToWhatTheNotificationAreaHoldsNeverInsideACharacter) {
  const std::string ascii(200, 'a');
  std::string smiles;  // U+1F600 is two UTF-16 units
  // 70 four-byte characters make 140 UTF-16 units, past the limit.
  for (int i = 0; i < 70; ++i) smiles += "\xF0\x9F\x98\x80";
  // With a leading "a" the pairs sit at odd and even indexes, so index 126 is a low surrogate and
  // 127 units stay; without it index 126 starts a pair and the cut stops at 126.
  const struct {
    std::string text;
    std::size_t units;
  } cases[] = {{"", 0}, {"Vorkel", 6}, {std::string(127, 'a'), 127}, {ascii, 127}, {"a" + smiles, 127},
               {smiles, 126}};
  for (const auto& c : cases) {
    auto tip = tray_tip(c.text);
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->size(), c.units) << c.text.size();
    if (!tip->empty()) EXPECT_FALSE(IS_HIGH_SURROGATE(tip->back()));
  }
  // Text that does not widen from UTF-8 gives an error, not a shorter tip.
  EXPECT_FALSE(tray_tip("\xC3"));
}

// With a rectangle only the cursor counts, and PtInRect leaves out the right edge, so x 116 of
// 100..116 is outside; without one, the pointer has left only if it moved from the last told point
// and no move was told since the last look.
TEST(TrayText, ThePointerHasLeftTheIconWhenOutsideItOrMovedUntold) {
  const RECT icon{100, 100, 116, 116};
  const struct {
    const char* what;
    std::optional<RECT> icon;
    POINT cursor;
    POINT last;
    bool told_since;
    bool left;
  } cases[] = {
      {"inside the icon", icon, {105, 110}, {101, 101}, false, false},
      {"outside the icon, though told of", icon, {116, 110}, {116, 110}, true, true},
      {"no rectangle, resting", std::nullopt, {50, 60}, {50, 60}, false, false},
      {"no rectangle, moved and told", std::nullopt, {51, 60}, {50, 60}, true, false},
      {"no rectangle, moved untold", std::nullopt, {51, 60}, {50, 60}, false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(pointer_left(c.icon, c.cursor, c.last, c.told_since), c.left) << c.what;
}

// One opaque colour, four bytes a pixel; `red` lets icons differ.
RgbaImage square(std::uint32_t side, std::uint8_t red) {
  RgbaImage img;
  img.width = img.height = side;
  for (std::uint32_t i = 0; i < side * side; ++i) img.rgba.insert(img.rgba.end(), {red, 40, 200, 255});
  return img;
}

// build gives the tray's window the widened id as its title, so class and id find it.
HWND tray_window(const wchar_t* id) { return ::FindWindowW(kTrayWindowClass, id); }

// Whether the notification area holds the icon of `window`: only a held icon can be changed.
bool held(HWND window) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = window;
  nid.uID = kTrayIconId;
  nid.uFlags = NIF_TIP;
  return ::Shell_NotifyIconW(NIM_MODIFY, &nid);
}

// What the notification area sends about the icon, version 4.
void tell(HWND window, UINT mouse, int x, int y, UINT icon = kTrayIconId) {
  ::SendMessageW(window, kTrayMessage, MAKEWPARAM(static_cast<WORD>(x), static_cast<WORD>(y)), MAKELPARAM(mouse, icon));
}

// Skips where no window can be made; the handlers reach the recording vectors through `this`, so
// the fixture must outlive the trays' callbacks.
class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vk::testing::windows_can_be_made()) GTEST_SKIP() << "no windows can be made here (no display)";
    app = app_here(square(32, 9));
    ASSERT_TRUE(app);
  }
  std::shared_ptr<TrayIcon> make(const std::string& id, std::shared_ptr<Menu> menu = nullptr) {
    TrayConfig config;
    config.id = id;
    config.tooltip = "Vorkel";
    config.icon = square(16, 200);
    config.menu = std::move(menu);
    config.on_icon_event = [this](const AppHandle&, const TrayIconEvent& e) { events.push_back(e); };
    config.on_menu_event = [this](const AppHandle&, const std::string& id) { menu_events.push_back(id); };
    auto tray = app->create_tray(std::move(config));
    EXPECT_TRUE(tray) << tray.error();
    // On failure the EXPECT has already printed the error text, and callers ASSERT on the null
    // pointer.
    return tray ? tray.value() : nullptr;
  }

  AppHandle app;
  std::vector<TrayIconEvent> events;
  std::vector<std::string> menu_events;
};

TEST_F(Tray, TheIconIsAddedUpdatedHiddenAndRemoved) {
  auto tray = make("main-tray");
  ASSERT_TRUE(tray);
  HWND window = tray_window(L"main-tray");
  ASSERT_NE(window, nullptr);
  // The window is a WS_POPUP never shown; it only receives the icon's messages.
  EXPECT_FALSE(::IsWindowVisible(window));
  EXPECT_TRUE(*tray->shown_by_host());
  EXPECT_TRUE(held(window));

  // 300 characters are accepted and cut by tray_tip; text that fails tray_tip is refused before
  // anything reaches the main thread.
  EXPECT_TRUE(tray->set_tooltip(std::string(300, 't')));
  EXPECT_TRUE(tray->set_tooltip(std::nullopt));
  EXPECT_FALSE(tray->set_tooltip("\xFF"));
  // The old icon, made from an image, is destroyed only after NIM_MODIFY hands over the new one.
  EXPECT_TRUE(tray->set_icon(square(24, 0)));
  EXPECT_TRUE(tray->set_icon(std::nullopt));  // the app's default window icon
  // The title is only stored, so the held icon is untouched.
  EXPECT_TRUE(tray->set_title("Vorkel"));
  EXPECT_TRUE(held(window));

  // Hiding runs NIM_DELETE, so the probe fails until set_visible(true) adds it again.
  ASSERT_TRUE(tray->set_visible(false));
  EXPECT_FALSE(*tray->shown_by_host());
  EXPECT_FALSE(held(window));
  ASSERT_TRUE(tray->set_visible(true));
  EXPECT_TRUE(*tray->shown_by_host());
  EXPECT_TRUE(held(window));

  // A second icon has its own window; ids are the app's to keep apart.
  auto other = make("other");
  ASSERT_TRUE(other);
  EXPECT_NE(tray_window(L"other"), window);
  // remove_tray runs the retirer make_tray registered; the icon leaves the notification area, but
  // its window lives while a reference does.
  EXPECT_TRUE(app->remove_tray("other"));
  EXPECT_FALSE(held(tray_window(L"other")));
  EXPECT_TRUE(held(window));

  EXPECT_TRUE(app->remove_tray("main-tray"));
  EXPECT_FALSE(held(window));
  EXPECT_FALSE(*tray->shown_by_host());
  // retired_ makes set_visible a no-op that still reports success.
  ASSERT_TRUE(tray->set_visible(true));  // removed for good
  EXPECT_FALSE(held(window));

  // The last reference runs the deleter, and the destructor destroys the window.
  tray.reset();
  EXPECT_EQ(tray_window(L"main-tray"), nullptr);
}

// An empty id is refused in make_tray; an id that fails widening fails in build.
TEST_F(Tray, AnIconNeedsAnIdOfItsOwnInUtf8) {
  for (const char* id : {"", "\xFF"}) {
    TrayConfig config;
    config.id = id;
    EXPECT_FALSE(app->create_tray(std::move(config))) << id;
  }
  auto tray = make("main-tray");
  ASSERT_TRUE(tray);
  TrayConfig again;
  again.id = "main-tray";
  // A second icon under a taken id is refused and the first stays held.
  EXPECT_FALSE(app->create_tray(std::move(again)));
  EXPECT_TRUE(held(tray_window(L"main-tray")));
}

// Workers reach the icon through the loop; the loop's end takes the icon off the desktop.
TEST_F(Tray, WorkersChangeTheIconAndTheEndOfTheLoopRemovesIt) {
  auto tray = make("main-tray");
  ASSERT_TRUE(tray);
  HWND window = tray_window(L"main-tray");
  std::optional<bool> while_hidden, once_shown;
  // Each call the worker makes goes through the app to the main thread, which only run below
  // serves, so results are kept in optionals and checked after the join.
  std::thread worker([&] {
    EXPECT_TRUE(tray->set_visible(false));
    if (auto shown = tray->shown_by_host()) while_hidden = *shown;
    EXPECT_TRUE(tray->set_visible(true));
    EXPECT_TRUE(tray->set_tooltip("from a worker"));
    if (auto shown = tray->shown_by_host()) once_shown = *shown;
    // Ends run with code 0.
    app->exit(0);
  });
  EXPECT_EQ(app->run(), 0);
  worker.join();
  EXPECT_EQ(while_hidden, false);
  EXPECT_EQ(once_shown, true);
  EXPECT_FALSE(held(window));
  EXPECT_TRUE(tray->set_visible(true));  // removed for good
  EXPECT_FALSE(held(window));
}

TEST_F(Tray, TheIconComesBackWhenExplorerRestarts) {
  auto tray = make("main-tray");
  ASSERT_TRUE(tray);
  auto hidden = make("hidden");
  ASSERT_TRUE(hidden);
  ASSERT_TRUE(hidden->set_visible(false));
  HWND window = tray_window(L"main-tray");

  // A new Explorer starts with an empty notification area and tells every top-level window.
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = window;
  nid.uID = kTrayIconId;
  // Deleting the icon behind the tray's back leaves added_ true, as a fresh notification area
  // would.
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &nid));
  ASSERT_FALSE(held(window));
  // The same registered name gives the same message the tray compares against.
  const UINT restarted = ::RegisterWindowMessageW(L"TaskbarCreated");
  ::SendMessageW(window, restarted, 0, 0);
  ::SendMessageW(tray_window(L"hidden"), restarted, 0, 0);
  // The handler clears added_ and show_or_hide adds again; the hidden icon's visible_ is false, so
  // it stays off.
  EXPECT_TRUE(held(window));
  EXPECT_TRUE(*tray->shown_by_host());
  EXPECT_FALSE(held(tray_window(L"hidden")));

  // Told while the notification area still holds the icon, it keeps that one.
  ::SendMessageW(window, restarted, 0, 0);
  // NIM_ADD fails for a held icon and NIM_MODIFY succeeds, so added_ stays true.
  EXPECT_TRUE(held(window));
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &nid));
  EXPECT_FALSE(held(window));
}

// tell packs x and y as 16-bit words, and GET_X_LPARAM sign-extends them, so -120 comes back as
// -120.
TEST_F(Tray, MouseMessagesReachTheHandlerWithThePointerInPhysicalPixels) {
  auto tray = make("main-tray");
  ASSERT_TRUE(tray);
  HWND window = tray_window(L"main-tray");
  const struct {
    UINT mouse;
    int x, y;
    Kind kind;
    Button button;
    State state;
  } cases[] = {
      {WM_LBUTTONDOWN, 1900, 1060, Kind::Click, Button::Left, State::Down},
      {WM_LBUTTONUP, 1900, 1060, Kind::Click, Button::Left, State::Up},
      {WM_LBUTTONDBLCLK, 1901, 1061, Kind::DoubleClick, Button::Left, State::Up},
      {WM_RBUTTONDOWN, -120, 40, Kind::Click, Button::Right, State::Down},  // a monitor left of the primary
      {WM_RBUTTONUP, -120, 40, Kind::Click, Button::Right, State::Up},
      {WM_RBUTTONDBLCLK, 3, 4, Kind::DoubleClick, Button::Right, State::Up},
      {WM_MBUTTONDOWN, 5, 6, Kind::Click, Button::Middle, State::Down},
      {WM_MBUTTONUP, 5, 6, Kind::Click, Button::Middle, State::Up},
      {WM_MBUTTONDBLCLK, 7, 8, Kind::DoubleClick, Button::Middle, State::Up},
  };
  for (const auto& c : cases) {
    events.clear();
    tell(window, c.mouse, c.x, c.y);
    ASSERT_EQ(events.size(), 1u) << c.mouse;
    const TrayIconEvent& e = events[0];
    EXPECT_EQ(e.id, "main-tray");
    EXPECT_EQ(e.kind, c.kind) << c.mouse;
    EXPECT_EQ(e.button, c.button) << c.mouse;
    // Double clicks take state Up from the table, but only a Click's state is part of the
    // contract.
    if (c.kind == Kind::Click) EXPECT_EQ(e.state, c.state) << c.mouse;
    // Positions are passed on as sent, with no scaling.
    EXPECT_EQ(e.position, (PhysicalPoint{double(c.x), double(c.y)})) << c.mouse;
  }

  // What repeats a click already told, and messages about another icon, are not told again.
  events.clear();
  // None of these messages is in tray_icon_event's table, so each is dropped.
  for (UINT repeat : {UINT(NIN_SELECT), UINT(NIN_KEYSELECT), UINT(WM_CONTEXTMENU), UINT(NIN_POPUPOPEN)})
    tell(window, repeat, 10, 10);
  // The icon id rides in lParam's high word, and on_icon_message drops any other id first.
  tell(window, WM_LBUTTONUP, 10, 10, kTrayIconId + 1);
  EXPECT_TRUE(events.empty());
}

TEST_F(Tray, ThePointerEntersMovesAndLeaves) {
  auto tray = make("main-tray");
  ASSERT_TRUE(tray);
  HWND window = tray_window(L"main-tray");
  POINT cursor{};
  ASSERT_TRUE(::GetCursorPos(&cursor));
  // Told away from where the pointer is, so the next look finds it gone, wherever the icon sits.
  const POINT away{cursor.x + 7, cursor.y + 9};
  // The first move sets hovering_ and becomes Enter, starting the 200 ms leave timer; the second
  // stays Move.
  tell(window, WM_MOUSEMOVE, away.x, away.y);
  tell(window, WM_MOUSEMOVE, away.x + 1, away.y);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::Enter);
  EXPECT_EQ(events[0].position, (PhysicalPoint{double(away.x), double(away.y)}));
  EXPECT_EQ(events[1].kind, Kind::Move);
  EXPECT_EQ(events[1].position, (PhysicalPoint{double(away.x + 1), double(away.y)}));

  // The leave comes from the icon's own look for the pointer, a message of its window.
  ASSERT_TRUE(vk::testing::pump_until("the leave", [&] { return events.size() >= 3; }, window));
  // Exactly one Leave, since end_hover kills the timer.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].kind, Kind::Leave);
  EXPECT_EQ(events[2].id, "main-tray");
  // After the leave hovering_ is false, so a move is an Enter again.
  tell(window, WM_MOUSEMOVE, away.x, away.y);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].kind, Kind::Enter);
}

// A leaf whose id doubles as its text.
std::shared_ptr<MenuNode> page_item(std::string id) {
  auto n = std::make_shared<MenuNode>();
  n->kind = MenuNode::Kind::Item;
  n->id = id;
  n->text = id;
  return n;
}

TEST_F(Tray, TheMenuOpensOnTheClicksSetForItAndReportsThePick) {
  auto native = app->create_menu({MenuEntry::item("toggle", "Open"), MenuEntry::separator(),
                                  MenuEntry::item("quit", "Quit")});
  ASSERT_TRUE(native);
  auto tray = make("main-tray", *native);
  ASSERT_TRUE(tray);
  HWND window = tray_window(L"main-tray");

  // Right click (the default) opens the native menu; its pick is an app menu event.
  queue_keys(window, {VK_DOWN, VK_DOWN, VK_RETURN});
  // The popup runs inside SendMessageW, so the pick is recorded when it returns.
  tell(window, WM_RBUTTONUP, 30, 30);
  EXPECT_EQ(menu_events, (std::vector<std::string>{"quit"}));
  // A left click opens nothing: the keys stay queued.
  queue_keys(window, {VK_ESCAPE});
  tell(window, WM_LBUTTONUP, 30, 30);
  // The count is what no menu read: 1 means Escape stayed queued.
  EXPECT_EQ(drop_queued_keys(), 1);

  // A page's menu takes the native one's place, and its picks go to the page.
  auto page = std::make_shared<MenuNode>();
  page->kind = MenuNode::Kind::Menu;
  page->items = {page_item("first"), page_item("second")};
  std::vector<std::shared_ptr<MenuNode>> chosen;
  ASSERT_TRUE(tray->set_menu(page, [&](const std::shared_ptr<MenuNode>& n) { chosen.push_back(n); }));
  // Left now opens the menu and right no longer does.
  ASSERT_TRUE(tray->set_menu_on_left_click(true));
  ASSERT_TRUE(tray->set_menu_on_right_click(false));
  queue_keys(window, {VK_DOWN, VK_DOWN, VK_RETURN});
  tell(window, WM_LBUTTONUP, 30, 30);
  ASSERT_EQ(chosen.size(), 1u);
  // Down twice in the two-item page menu picks the second.
  EXPECT_EQ(chosen[0], page->items[1]);
  queue_keys(window, {VK_ESCAPE});
  tell(window, WM_RBUTTONUP, 30, 30);
  EXPECT_EQ(drop_queued_keys(), 1);
  queue_keys(window, {VK_ESCAPE});
  // The menu opens and Escape closes it without a pick, so nothing is chosen and no key is left.
  tell(window, WM_LBUTTONUP, 30, 30);
  EXPECT_EQ(chosen.size(), 1u);
  EXPECT_EQ(drop_queued_keys(), 0);

  // show_menu opens it from the loop, not inside the call.
  ASSERT_TRUE(tray->show_menu());
  // The call only posts the popup, so nothing is picked yet.
  EXPECT_TRUE(chosen.size() == 1u);
  queue_keys(window, {VK_DOWN, VK_RETURN});
  // pump_until runs the loop until the posted popup reads Down and Return, picking the first item.
  ASSERT_TRUE(vk::testing::pump_until("the pick in the menu show_menu opened", [&] { return chosen.size() >= 2; }));
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[1], page->items[0]);
  // The page menu replaced the native one, so the native pick stays the only menu event.
  EXPECT_EQ(menu_events.size(), 1u);
}

}  // namespace
}  // namespace webshell::windows
