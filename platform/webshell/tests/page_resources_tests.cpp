// Objects a page makes and holds by resource id: images and the resource table's close.
#include <webshell/headless.hpp>
#include <webshell/menu.hpp>

#include "running_app.hpp"

#include <vk/testing/steps.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using webshell::headless::Answer;

// A 2 x 1 PNG: one opaque red pixel, one half-transparent blue one.
const json kPng = json::array({137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 2, 0, 0, 0, 1, 8, 6,
                               0, 0, 0, 244, 34, 127, 138, 0, 0, 0, 14, 73, 68, 65, 84, 120, 156, 99, 248, 207, 192, 0, 66,
                               13, 0, 15, 122, 3, 126, 119, 233, 127, 151, 0, 0, 0, 0, 73, 69, 78, 68, 174, 66, 96, 130});
// Eight bytes, four per pixel, so a 2 x 1 image needs 2 x 1 x 4 = 8; this is the RGBA the image
// commands are expected to answer for kPng.
const json kPngPixels = json::array({255, 0, 0, 255, 0, 0, 255, 128});

// Fixture that starts a fresh running app for each test and sends commands as the page of window
// `main`. Helpers here turn a JSON answer into a resource id.
class PageResources : public RunningApp {
 protected:
  void SetUp() override { start(); }
  // Arguments travel as JSON text, so each call dumps the args object before handing it to
  // call_from.
  Answer call(const std::string& command, const json& args) { return call_from("main", command, args.dump()); }
  // The resource id a successful call answered.
  std::uint32_t rid(const Answer& a) {
    // EXPECT rather than ASSERT, so a failed call still returns a value and the test goes on to
    // report later mismatches too.
    EXPECT_TRUE(a.ok) << a.text;
    // On failure 0 is returned in place of a parsed id, and later calls with it fail on their own.
    return a.ok ? json::parse(a.text).get<std::uint32_t>() : 0;
  }
};

// The three image commands must produce the same 2 x 1 pixels, whether built from raw RGBA,
// decoded from PNG bytes, or read from a file whose folder name is non-ASCII.
TEST_F(PageResources, ImagesFromPixelsBytesAndFilesReadBack) {
  const vk::testing::ScratchDir dir;
  // The JSON byte list is converted once, so the same PNG bytes are written to disk and sent over
  // the command channel.
  const auto bytes = kPng.get<std::vector<std::uint8_t>>();
  // A folder name beyond ASCII: the page's UTF-8 must reach the file system as those letters.
  const auto file = dir / std::filesystem::path(u8"caf\u00e9-\u56fe") / "2x1.png";
  // The file sits two folders deep, so its folders must exist before write_file.
  std::filesystem::create_directories(file.parent_path());
  vk::testing::write_file(file, std::string(bytes.begin(), bytes.end()));
  // u8string yields UTF-8 code units; the copy into std::string below keeps those bytes unchanged,
  // so the JSON path carries the same UTF-8 the page would send.
  const auto file_text = file.u8string();
  // The ids are filled in call order, which the consecutive-id check below relies on.
  const std::uint32_t ids[] = {
      rid(call("plugin:image|new", {{"rgba", kPngPixels}, {"width", 2}, {"height", 1}})),
      rid(call("plugin:image|from_bytes", {{"bytes", kPng}})),
      rid(call("plugin:image|from_path", {{"path", std::string(file_text.begin(), file_text.end())}})),
  };
  // Consecutive calls get consecutive ids, for example 5 then 6; the id from from_path is not
  // checked this way.
  EXPECT_EQ(ids[1], ids[0] + 1);
  for (auto id : ids) {
    // Tags each failure with the id being checked, since all three images share the same
    // assertions.
    SCOPED_TRACE(id);
    // The answer text is compared exactly, so both key order and the absence of spaces are part of
    // the contract.
    EXPECT_EQ(call("plugin:image|size", {{"rid", id}}), (Answer{true, R"({"height":1,"width":2})"}));
    // Exact equality with kPngPixels means decoding keeps the second pixel's alpha of 128 as it
    // is, with no change to its colour bytes.
    EXPECT_EQ(call("plugin:image|rgba", {{"rid", id}}), (Answer{true, kPngPixels.dump()}));
  }
  // The table hands the same pixels to the shell's own users.
  auto held = app->resources().get_as<webshell::ImageResource>(ids[2], "an image", nullptr);
  // ASSERT, because value() below is only valid when the lookup succeeded.
  ASSERT_TRUE(held.ok());
  // Width 2 from a file-made image shows the table holds the decoded image, not the raw file
  // bytes.
  EXPECT_EQ(held.value()->image.width, 2u);
}

// Every bad argument, undecodable image, missing file or unknown id must be refused with a message
// that begins with the listed text.
TEST_F(PageResources, BadImagesAndUnknownIdsAreRefusedWithTheirReason) {
  // One refused call: the command, its JSON arguments, and the start of the expected error.
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // Messages for argument errors name the key and the command, then the reason; type errors name
  // the first bad element or, for a non-list, the whole value.
  const Case cases[] = {
      {"plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `plugin:image|new`: expected width x height x 4 = 4 bytes, got 3"},
      {"plugin:image|new", {{"rgba", json::array()}, {"width", 0}, {"height", 5}},
       "invalid args `width` for command `plugin:image|new`: an image needs a width and a height of at least 1"},
      // Sides whose product times 4 wraps 64 bits to 64: no 64 bytes pass for such an image.
      {"plugin:image|new", {{"rgba", json::array_t(64, 0)}, {"width", 1073807362u}, {"height", 4294705160u}},
       "invalid args `rgba` for command `plugin:image|new`: width x height x 4 bytes is past any size, got 64"},
      {"plugin:image|new", {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `plugin:image|new`: invalid type: integer `256`, expected u8"},
      // The first element that is not a byte is named; so is a value that is no list at all.
      {"plugin:image|new", {{"rgba", json::parse(R"([1, 2 , -1, 256])")}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `plugin:image|new`: invalid type: integer `-1`, expected u8"},
      {"plugin:image|new", {{"rgba", {1, 2.5}}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `plugin:image|new`: invalid type: floating point `2.5`, expected u8"},
      {"plugin:image|from_bytes", {{"bytes", json::parse(R"([1,"a,]",2])")}},
       "invalid args `bytes` for command `plugin:image|from_bytes`: invalid type: string \"a,]\", expected u8"},
      {"plugin:image|from_bytes", {{"bytes", json::parse(R"([1,[2],3])")}},
       "invalid args `bytes` for command `plugin:image|from_bytes`: invalid type: sequence, expected u8"},
      {"plugin:image|from_bytes", {{"bytes", json::parse(R"([{"a":1}])")}},
       "invalid args `bytes` for command `plugin:image|from_bytes`: invalid type: map, expected u8"},
      {"plugin:image|from_bytes", {{"bytes", json::parse(R"([true])")}},
       "invalid args `bytes` for command `plugin:image|from_bytes`: invalid type: boolean `true`, expected u8"},
      {"plugin:image|from_bytes", {{"bytes", "x"}},
       "invalid args `bytes` for command `plugin:image|from_bytes`: invalid type: string \"x\", expected a sequence of bytes"},
      {"plugin:image|from_bytes", {{"bytes", {{"a", 1}}}},
       "invalid args `bytes` for command `plugin:image|from_bytes`: invalid type: map, expected a sequence of bytes"},
      {"plugin:image|from_bytes", {{"bytes", nullptr}},
       "invalid args `bytes` for command `plugin:image|from_bytes`: invalid type: null, expected a sequence of bytes"},
      {"plugin:image|from_bytes", {{"bytes", {71, 73, 70, 56}}},
       "unsupported image format: only PNG and ICO images are read"},
      {"plugin:image|from_bytes", {{"bytes", {137, 80, 78, 71, 13, 10, 26, 10}}}, "invalid PNG image: "},
      {"plugin:image|from_path", {{"path", "/nonexistent/a.png"}},
       "failed to read image file /nonexistent/a.png: No such file or directory"},
      {"plugin:image|size", {{"rid", 99}}, "resource 99 not found"},
      {"plugin:resources|close", {{"rid", 99}}, "resource 99 not found"},
      {"plugin:image|rgba", {{"rid", "1"}},
       "invalid args `rid` for command `plugin:image|rgba`: invalid type: string \"1\", expected u32"},
  };
  // Each case runs on the same app, so ids like 99 rely on that many resources not having been
  // made here.
  for (const auto& c : cases) {
    // Tags failures with the command and its arguments so a failing case can be told apart.
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const Answer a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    // A prefix match, since some messages go on with detail after the listed text, such as the
    // decoder's reason after "invalid PNG image: " or the system's reason for a missing file.
    EXPECT_TRUE(a.text.starts_with(c.error)) << a.text;
  }
}

// Closing removes an id from the table; any later use or second close of that id fails with "not
// found".
TEST_F(PageResources, ClosingAnIdLetsGoOfItOnce) {
  const auto id = rid(call("plugin:image|from_bytes", {{"bytes", kPng}}));
  // A successful close answers the JSON literal null.
  EXPECT_EQ(call("plugin:resources|close", {{"rid", id}}), (Answer{true, "null"}));
  // After close the image can no longer be reached through its id.
  EXPECT_EQ(call("plugin:image|size", {{"rid", id}}), (Answer{false, "resource " + std::to_string(id) + " not found"}));
  // A second close of the same id is refused, not silently accepted.
  EXPECT_EQ(call("plugin:resources|close", {{"rid", id}}), (Answer{false, "resource " + std::to_string(id) + " not found"}));
  // Ids are not reused.
  EXPECT_GT(rid(call("plugin:image|from_bytes", {{"bytes", kPng}})), id);
}

}  // namespace

namespace {

// Menus built by the page: a context menu of `main` with an item, a check item, a separator and a
// submenu, then picked from.
class PageMenus : public PageResources {
 protected:
  // Makes a menu node; answers its resource id.
  std::uint32_t make(const std::string& kind, const json& options = json::object()) {
    // Unlike the image commands, menu/new answers an object, so the id is read from its "rid"
    // field.
    const Answer a = call("plugin:menu|new", {{"kind", kind}, {"options", options}});
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? json::parse(a.text)["rid"].get<std::uint32_t>() : 0;
  }
  // Runs a menu command that must succeed and returns its parsed answer, or a null JSON value if
  // it failed.
  json ok(const std::string& command, const json& args) {
    const Answer a = call("plugin:menu|" + command, args);
    EXPECT_TRUE(a.ok) << command << " " << args.dump() << ": " << a.text;
    return a.ok ? json::parse(a.text) : json();
  }
  // Scans every recorded operation and keeps only the last popup, as "window detail"; an empty
  // string means none was recorded.
  std::string last_popup() {
    std::string detail;
    for (const auto& r : h().records())
      if (r.op == "window.popup_menu") detail = r.target + " " + r.detail;
    return detail;
  }
};

// A chosen item is sent both to the page's listener for the menu event and to the tray's menu
// handler. A disabled item cannot be chosen, and a predefined item runs its own action without
// sending the event.
TEST_F(PageMenus, PoppedUpMenuReportsTheChosenItemToThePageAndTheMenuHandlers) {
  std::vector<std::string> handled;  // main thread only, read after drain()
  // The tray is made only so its on_menu_event shows that choices made in page-built menus also
  // reach the shell's handlers.
  webshell::TrayConfig tray;
  tray.id = "t";
  tray.on_menu_event = [&](const webshell::AppHandle&, const std::string& id) { handled.push_back(id); };
  ASSERT_TRUE(app->create_tray(std::move(tray)).ok());
  // Registers the page for the menu event, so chosen items show up in the page's event list.
  ASSERT_TRUE(call("plugin:event|listen", {{"event", "zyr://menu-event"}, {"handler", 7}}).ok);

  // The accelerator is shown as "<Control+o>" in the popup record below, so CmdOrCtrl maps to
  // Control here.
  const auto open = make("MenuItem", {{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+o"}});
  const auto wrap = make("Check", {{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}});
  const auto off = make("MenuItem", {{"id", "off"}, {"text", "Off"}, {"enabled", false}});
  // A submenu can take its children at creation, here a predefined Copy made inline.
  const auto more = make("Submenu", {{"text", "More"}, {"items", {make("Predefined", {{"item", "Copy"}})}}});
  // Appends add after the items given at creation: open, wrap, then separator, More, Off.
  const auto menu = make("Menu", {{"items", {open, wrap}}});
  ok("append", {{"rid", menu}, {"items", {make("Predefined", {{"item", "Separator"}}), more, off}}});

  // The record marks a checked item with [x], a separator with -, a submenu's items in braces and
  // a disabled item with "(off)".
  ok("popup", {{"rid", menu}, {"at", {{"x", 10}, {"y", 20.5}}}});
  EXPECT_EQ(last_popup(), "main at 10,20.5: Open <Control+o>, [x] Wrap, -, More {Copy}, Off (off)");
  // Without "at", the popup is placed at the pointer.
  ok("popup", {{"rid", more}});
  EXPECT_EQ(last_popup(), "main at the pointer: Copy");
  // Pops up the full menu again, so it is the menu last shown when the choices below are made.
  ok("popup", {{"rid", menu}});

  EXPECT_TRUE(h().choose_menu_item("main", "open"));
  // Choosing a check item flips it: wrap started checked, and is_checked answers false below.
  EXPECT_TRUE(h().choose_menu_item("main", "wrap"));
  // The disabled item is refused, so it never reaches the page or the tray handler.
  EXPECT_FALSE(h().choose_menu_item("main", "off"));
  EXPECT_EQ(ok("is_checked", {{"rid", wrap}}), false);
  // The predefined item got an id the page did not give, so it is read back from the submenu's
  // item list.
  const auto copy_id = ok("items", {{"rid", more}})[0]["id"].get<std::string>();
  EXPECT_TRUE(h().choose_menu_item("main", copy_id));
  // Runs queued work on the main thread; only after this is `handled` filled.
  h().drain();

  std::vector<std::string> heard;
  const auto page = h().webview_snapshot("main");
  for (const auto& e : page->events)
    if (e.event == "zyr://menu-event") heard.push_back(e.payload_json);
  // Only open and wrap reach the page: off was refused and Copy sends no event.
  EXPECT_EQ(heard, (std::vector<std::string>{R"({"id":"open"})", R"({"id":"wrap"})"}));
  EXPECT_EQ(handled, (std::vector<std::string>{"open", "wrap"}));
  // The predefined item acts on the window's page instead.
  EXPECT_EQ(h().count("webview.run_editing_command", "main"), 1u);
}

// Items can be placed at the end, the start or a given position, found by id through nested
// submenus, removed, read and changed.
TEST_F(PageMenus, ItemsAreArrangedReadAndChanged) {
  const auto a = make("MenuItem", {{"id", "a"}, {"text", "A"}});
  const auto b = make("MenuItem", {{"id", "b"}, {"text", "B"}});
  const auto c = make("Check", {{"id", "c"}, {"text", "C"}});
  const auto inner = make("MenuItem", {{"id", "deep"}, {"text", "Deep"}});
  const auto sub = make("Submenu", {{"id", "sub"}, {"text", "Sub"}, {"items", {inner}}});
  const auto menu = make("Menu", {{"id", "m"}});
  // Menu goes [b], then [a, b] after prepend, then [a, c, sub, b] after inserting two items at 1.
  ok("append", {{"rid", menu}, {"items", {b}}});
  ok("prepend", {{"rid", menu}, {"items", {a}}});
  ok("insert", {{"rid", menu}, {"items", {c, sub}}, {"position", 1}});
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& i : ok("items", {{"rid", menu}})) out.push_back(i["id"]);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c", "sub", "b"}));
  // Each listed item is an object of its rid, id and kind.
  EXPECT_EQ(ok("items", {{"rid", menu}})[1], json({{"rid", c}, {"id", "c"}, {"kind", "Check"}}));
  // get searches nested submenus: "deep" sits inside sub, not directly in the menu.
  EXPECT_EQ(ok("get", {{"rid", menu}, {"id", "deep"}}), json({{"rid", inner}, {"id", "deep"}, {"kind", "MenuItem"}}));
  // An id found nowhere answers null, not an error.
  EXPECT_EQ(ok("get", {{"rid", menu}, {"id", "none"}}), nullptr);

  ok("remove", {{"rid", menu}, {"item", c}});
  // remove_at answers the removed item; with c gone the menu was [a, sub, b], so position 0 is a.
  EXPECT_EQ(ok("remove_at", {{"rid", menu}, {"position", 0}}), json({{"rid", a}, {"id", "a"}, {"kind", "MenuItem"}}));
  // A position past the end answers null and removes nothing, unlike insert, which refuses such a
  // position.
  EXPECT_EQ(ok("remove_at", {{"rid", menu}, {"position", 5}}), nullptr);
  EXPECT_EQ(ids(), (std::vector<std::string>{"sub", "b"}));

  ok("set_text", {{"rid", b}, {"text", "Bee"}});
  ok("set_enabled", {{"rid", b}, {"enabled", false}});
  ok("set_checked", {{"rid", c}, {"checked", true}});
  ok("set_accelerator", {{"rid", b}, {"accelerator", "Shift+F2"}});
  EXPECT_EQ(ok("text", {{"rid", b}}), "Bee");
  EXPECT_EQ(ok("is_enabled", {{"rid", b}}), false);
  EXPECT_EQ(ok("is_checked", {{"rid", c}}), true);
  ok("popup", {{"rid", menu}});
  // c no longer appears, b shows its new text, disabled mark and accelerator.
  EXPECT_EQ(last_popup(), "main at the pointer: Sub {Deep}, Bee (off) <Shift+F2>");
  // A null accelerator clears it, as the next popup shows.
  ok("set_accelerator", {{"rid", b}, {"accelerator", nullptr}});
  ok("popup", {{"rid", menu}});
  EXPECT_EQ(last_popup(), "main at the pointer: Sub {Deep}, Bee (off)");

  // A closed id is gone from the table, yet the menu still holds the item and names it anew.
  ok("remove_at", {{"rid", menu}, {"position", 0}});
  // After sub was removed, b is the menu's only item; closing it drops its id but not the item.
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", b}}).ok);
  const auto again = ok("items", {{"rid", menu}})[0]["rid"].get<std::uint32_t>();
  // Listing the menu gives b a new id above the old one.
  EXPECT_GT(again, b);
  EXPECT_EQ(ok("text", {{"rid", again}}), "Bee");
}

// Unsupported kinds and commands, wrong resource kinds, bad positions and bad arguments must each
// be refused with the exact message listed.
TEST_F(PageMenus, WhatCannotBeBuiltOrHasNoCounterpartHereIsRefused) {
  const auto item = make("MenuItem", {{"text", "I"}});
  const auto sub = make("Submenu", {{"text", "S"}});
  const auto menu = make("Menu", {{"items", {sub}}});
  // A 1 x 1 image, used to show that a non-menu resource is refused both as a menu and as an item.
  const auto image = rid(call("plugin:image|new", {{"rgba", {0, 0, 0, 0}}, {"width", 1}, {"height", 1}}));
  // Id strings for building the exact error texts.
  const std::string r = std::to_string(menu), s = std::to_string(sub), i = std::to_string(item);
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // menu holds only sub, so its size is 1 and position 2 lies past it.
  const Case cases[] = {
      {"new", {{"kind", "Tray"}},
       "invalid args `kind` for command `plugin:menu|new`: unknown variant `Tray`, expected one of `Menu`, `Submenu`, "
       "`MenuItem`, `Check`, `Predefined`, `Icon`"},
      {"new", {{"kind", "Icon"}}, "menu items with icons are not supported on this platform"},
      {"new", {{"kind", "Predefined"}, {"options", {{"item", "Quit"}}}},
       "predefined menu item Quit is not supported on this platform"},
      {"new", {{"kind", "Predefined"}, {"options", {{"item", "Nope"}}}},
       "invalid args `item` for command `plugin:menu|new`: unknown predefined menu item `Nope`"},
      {"new", {{"kind", "MenuItem"}, {"options", {{"items", {item}}}}},
       "invalid args `items` for command `plugin:menu|new`: only a menu or a submenu holds items"},
      {"new", {{"kind", "MenuItem"}, {"options", {{"accelerator", "Control+Nope"}}}},
       "invalid args `accelerator` for command `plugin:menu|new`: unsupported key 'Nope'"},
      {"append", {{"rid", menu}, {"items", {menu}}}, "resource " + r + " is a menu; a menu goes inside another as a submenu"},
      {"append", {{"rid", sub}, {"items", {sub}}}, "resource " + s + " would contain its own menu"},
      {"append", {{"rid", item}, {"items", json::array()}}, "resource " + i + " is not a menu"},
      {"append", {{"rid", menu}, {"items", {image}}}, "resource " + std::to_string(image) + " is not a menu item"},
      {"append", {{"rid", image}, {"items", json::array()}},
       "resource " + std::to_string(image) + " is not a menu or menu item"},
      {"insert", {{"rid", menu}, {"items", {item}}, {"position", 2}},
       "invalid args `position` for command `plugin:menu|insert`: position 2 is past the end of a menu of 1 items"},
      {"remove", {{"rid", menu}, {"item", item}}, "resource " + i + " is not an item of menu " + r},
      {"is_checked", {{"rid", item}}, "resource " + i + " is not a check menu item"},
      {"text", {{"rid", menu}}, "resource " + r + " is not a menu item"},
      {"set_enabled", {{"rid", item}}, "command plugin:menu|set_enabled missing required key enabled"},
      {"popup", {{"rid", menu}, {"window", "nope"}}, "window not found: nope"},
      {"popup", {{"rid", menu}, {"at", {{"x", "1"}, {"y", 2}}}},
       "invalid args `at` for command `plugin:menu|popup`: invalid type: string \"1\", expected f64"},
      {"set_icon", {{"rid", item}}, "Command plugin:menu|set_icon is not supported on this platform"},
      {"create_default", json::object(), "Command plugin:menu|create_default is not supported on this platform"},
      {"set_as_app_menu", {{"rid", menu}}, "Command plugin:menu|set_as_app_menu is not supported on this platform"},
      {"set_as_window_menu", {{"rid", menu}}, "Command plugin:menu|set_as_window_menu is not supported on this platform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // Compared exactly, not as a prefix, unlike the image cases.
    EXPECT_EQ(call(std::string("plugin:menu|") + c.command, c.args), (Answer{false, c.error}));
  }
  // Nothing half-done: the refused append left the menu as it was.
  EXPECT_EQ(ok("items", {{"rid", menu}}).size(), 1u);
}

TEST_F(PageMenus, AnItemHasOneMenuAndATreeStaysBounded) {
  // item, sub and other start in no menu; menu holds sub from creation.
  const auto item = make("MenuItem", {{"text", "I"}});
  const auto sub = make("Submenu", {{"text", "S"}});
  const auto menu = make("Menu", {{"items", {sub}}});
  const auto other = make("Menu", json::object());
  // Id strings for the expected error texts.
  const std::string i = std::to_string(item), s = std::to_string(sub);
  // A chain of submenus 16 levels deep is the most a menu holds.
  std::vector<std::uint32_t> chain{make("MenuItem", {{"text", "leaf"}})};
  // chain[0] is the leaf item and chain[1] to chain[15] are submenus, each holding the one before;
  // deep is chain[15].
  for (int level = 0; level < 15; ++level) chain.push_back(make("Submenu", {{"items", {chain.back()}}}));
  const auto deep = chain.back();
  // other above 15 submenu levels is accepted.
  ok("append", {{"rid", other}, {"items", {deep}}});
  const auto too_deep = make("Submenu", {{"text", "T"}});
  // deep must leave other before it can join too_deep, since an item belongs to one menu.
  ok("remove", {{"rid", other}, {"item", deep}});
  // too_deep is in no menu yet, so this is accepted; adding too_deep to other would make 16
  // submenu levels under a menu.
  ok("append", {{"rid", too_deep}, {"items", {deep}}});
  // Items made straight in the table: thousands of page calls would only slow the test.
  const std::vector<std::uint32_t> wide = [&] {
    std::vector<std::uint32_t> out;
    for (int n = 0; n < 4095; ++n) out.push_back(app->resources().add(std::make_shared<webshell::MenuNode>()));
    return out;
  }();
  // One more item, used last to pass the 4096 limit by one.
  const auto fresh = make("MenuItem", json::object());
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // Cases run in order against the same tree, and each must leave it unchanged.
  const Case cases[] = {
      // The same submenu twice in one call, or again where it already is, or in a second menu.
      {"append", {{"rid", other}, {"items", {item, item}}}, "resource " + i + " is already an item of a menu; remove it from there first"},
      {"append", {{"rid", menu}, {"items", {sub}}}, "resource " + s + " is already an item of a menu; remove it from there first"},
      {"append", {{"rid", other}, {"items", {sub}}}, "resource " + s + " is already an item of a menu; remove it from there first"},
      {"new", {{"kind", "Submenu"}, {"options", {{"items", {sub}}}}},
       "resource " + s + " is already an item of a menu; remove it from there first"},
      // A submenu going inside a submenu below it.
      {"append", {{"rid", chain[3]}, {"items", {chain[5]}}}, "resource " + std::to_string(chain[5]) + " would contain its own menu"},
      {"append", {{"rid", chain[3]}, {"items", {deep}}}, "resource " + std::to_string(deep) + " would contain its own menu"},
      {"append", {{"rid", chain[3]}, {"items", {chain[1]}}},
       "resource " + std::to_string(chain[1]) + " is already an item of a menu; remove it from there first"},
      {"append", {{"rid", other}, {"items", {too_deep}}},
       "resource " + std::to_string(too_deep) + " would nest menus more than 16 levels deep"},
      {"append", {{"rid", sub}, {"items", wide}}, "resource " + std::to_string(wide.back()) + " would make a menu of more than 4096 items"},
  };
  for (const auto& c : cases) {
    // Cut to 200 characters because the dump of 4095 ids would flood the failure output.
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump().substr(0, 200));
    // Exact match, so the resource named in each message is checked too.
    EXPECT_EQ(call(std::string("plugin:menu|") + c.command, c.args), (Answer{false, c.error}));
  }
  // Nothing half-done, and an item taken out may go elsewhere.
  EXPECT_EQ(ok("items", {{"rid", sub}}).size(), 0u);
  // other also stayed empty after its refused appends.
  EXPECT_EQ(ok("items", {{"rid", other}}).size(), 0u);
  // item was refused in other only because it came twice in one call; alone it is accepted, then
  // taken out again.
  ok("append", {{"rid", other}, {"items", {item}}});
  ok("remove_at", {{"rid", other}, {"position", 0}});
  // menu now holds sub and item.
  ok("append", {{"rid", menu}, {"items", {item}}});
  // The most a tree holds: the menu, its submenu and item, 4093 more.
  ok("append", {{"rid", sub}, {"items", std::vector<std::uint32_t>(wide.begin(), wide.begin() + 4093)}});
  // The tree is already at 4096: menu, sub, item and 4093 more; fresh would make 4097.
  EXPECT_EQ(call("plugin:menu|append", {{"rid", menu}, {"items", {fresh}}}),
            (Answer{false, "resource " + std::to_string(fresh) + " would make a menu of more than 4096 items"}));
  // A search across the full tree still answers, and finds no such id.
  EXPECT_EQ(ok("get", {{"rid", menu}, {"id", "none"}}), nullptr);
}

}  // namespace
