// The tray module through the headless backend: icons a page makes, named by the resource ids it gets
// back, their setters, their clicks reaching only the page that made them, and their removal.
#include <webshell/headless.hpp>
#include <webshell/menu.hpp>

#include "running_app.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using webshell::headless::Answer;

// Each test starts with the windows "main" and "second", plus a setup hook that makes the
// program's own icon "main-tray" before any page call, so page ids meet that id as well.
class TrayModule : public RunningApp {
 protected:
  void SetUp() override {
    // The program's own icon, which pages must not reach.
    start({"main", "second"}, [](const webshell::AppHandle& app) -> vk::Result<void> {
      webshell::TrayConfig own;
      own.id = "main-tray";
      VK_TRY(app->create_tray(std::move(own)));
      return {};
    });
  }
  // Prefixes "plugin:tray|"; by default the call comes from "main" with an empty argument object.
  Answer call(const std::string& command, const json& args = json::object(), const std::string& view = "main") {
    return call_from(view, "plugin:tray|" + command, args.dump());
  }
  // Makes an icon and answers its resource id.
  std::uint32_t make(const json& options) {
    const Answer a = call("new", {{"options", options}});
    EXPECT_TRUE(a.ok) << a.text;
    // Answers 0 when new fails, after the failed expectation has been recorded.
    return a.ok ? json::parse(a.text).at("rid").get<std::uint32_t>() : 0;
  }
  std::uint32_t image(std::uint32_t width, std::uint32_t height) {
    // Added straight to the app's resource table, not from a page: four bytes of 255 per pixel,
    // e.g. 2x3 gives 24 bytes, which set_icon records as "2x3".
    return app->resources().add(std::make_shared<webshell::ImageResource>(
        webshell::RgbaImage{std::vector<std::uint8_t>(width * height * 4, 255), width, height}));
  }
  // A menu holding the items `ids`.
  std::uint32_t menu(const std::vector<std::string>& ids) {
    // A Menu node whose items each use their id as their text too; set_menu records two of them as
    // "2 items".
    auto m = std::make_shared<webshell::MenuNode>();
    m->kind = webshell::MenuNode::Kind::Menu;
    for (const auto& id : ids) {
      auto item = std::make_shared<webshell::MenuNode>();
      item->id = id;
      item->text = id;
      m->items.push_back(item);
    }
    return app->resources().add(m);
  }
};

TEST_F(TrayModule, NewAnswersResourceIdAndIdWhichGetByIdFinds) {
  const Answer made = call("new", {{"options", {{"id", "page"}, {"tooltip", "T"}, {"title", "Title"}}}});
  ASSERT_TRUE(made.ok) << made.text;
  const json made_json = json::parse(made.text);
  EXPECT_EQ(made_json.at("id"), "page");
  // get_by_id answers the rid as a bare JSON number, so it is compared with the rid field dumped.
  EXPECT_EQ(call("get_by_id", {{"id", "page"}}), (Answer{true, made_json.at("rid").dump()}));
  // The backend was asked exactly once to create an icon with id "page".
  EXPECT_EQ(h().count("app.create_tray", "page"), 1u);

  // No id: one is made up; the program's icon and unknown ids are not found.
  EXPECT_EQ(json::parse(call("new", {{"options", json::object()}}).text).at("id"), "tray-1");
  // The program's icon answers null like an unknown id, not with an error, so a page cannot tell
  // it from no icon.
  EXPECT_EQ(call("get_by_id", {{"id", "main-tray"}}), (Answer{true, "null"}));
  EXPECT_EQ(call("get_by_id", {{"id", "nope"}}), (Answer{true, "null"}));
  // Ids stay unique, the program's included.
  for (const char* taken : {"page", "main-tray"})
    EXPECT_EQ(call("new", {{"options", {{"id", taken}}}}),
              (Answer{false, std::string("a tray icon with id ") + taken + " already exists"}));
}

TEST_F(TrayModule, SettersReachTheIcon) {
  const std::uint32_t rid = make({{"id", "page"}});
  const auto image = this->image(2, 3);
  const auto menu_rid = menu({"a", "b"});
  // The cases run in order on one icon, so show_menu's detail follows the set_menu before it:
  // "shown" after a menu, "no menu" after null.
  const struct {
    const char* command;
    json args;
    const char* op;
    const char* detail;
  } cases[] = {
      {"set_tooltip", {{"tooltip", "tip"}}, "tray.set_tooltip", "tip"},
      {"set_title", {{"title", "T"}}, "tray.set_title", "T"},
      {"set_title", {{"title", nullptr}}, "tray.set_title", ""},
      {"set_visible", {{"visible", false}}, "tray.set_visible", "false"},
      {"set_icon", {{"icon", image}}, "tray.set_icon", "2x3"},
      {"set_icon", {{"icon", nullptr}}, "tray.set_icon", "none"},
      {"set_icon_with_as_template", {{"icon", image}, {"asTemplate", true}}, "tray.set_icon", "2x3"},
      {"set_menu", {{"menu", {menu_rid, "Menu"}}}, "tray.set_menu", "2 items"},
      {"set_menu", {{"menu", menu_rid}}, "tray.set_menu", "2 items"},
      {"show_menu", json::object(), "tray.show_menu", "shown"},
      {"set_menu", {{"menu", nullptr}}, "tray.set_menu", "none"},
      {"show_menu", json::object(), "tray.show_menu", "no menu"},
      {"set_show_menu_on_left_click", {{"onLeft", true}}, "tray.set_menu_on_left_click", "true"},
      {"set_show_menu_on_right_click", {{"onRight", false}}, "tray.set_menu_on_right_click", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // Cleared for each case so that find_if sees this case's record, not an earlier one with the
    // same op (set_title and set_menu each appear more than once).
    h().clear_records();
    json args = c.args;
    // Every case targets the icon made above.
    args["rid"] = rid;
    EXPECT_EQ(call(c.command, args), (Answer{true, "null"}));
    const auto records = h().records();
    const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.op == c.op; });
    ASSERT_NE(it, records.end());
    // A record names the icon by its id, not by its resource id.
    EXPECT_EQ(it->target, "page");
    EXPECT_EQ(it->detail, c.detail);
  }
  // Nothing is written to a folder here, so setting one only checks its argument.
  EXPECT_EQ(call("set_temp_dir_path", {{"rid", rid}, {"path", "/tmp/x"}}), (Answer{true, "null"}));
}

TEST_F(TrayModule, BadArgumentsAndMacOnlyCommands) {
  const std::uint32_t rid = make({{"id", "page"}});
  const auto image = this->image(1, 1);
  const auto item = app->resources().add(std::make_shared<webshell::MenuNode>());  // an item, not a menu
  const struct {
    const char* command;
    json args;
    std::string error;
  } cases[] = {
      {"set_visible", {{"rid", rid}, {"visible", "yes"}},
       "invalid args `visible` for command `plugin:tray|set_visible`: invalid type: string \"yes\", expected a boolean"},
      {"set_visible", {{"rid", rid}, {"visible", nullptr}},
       "invalid args `visible` for command `plugin:tray|set_visible`: invalid type: null, expected a boolean"},
      {"set_visible", {{"visible", true}}, "command plugin:tray|set_visible missing required key rid"},
      {"set_tooltip", {{"rid", 99}, {"tooltip", "x"}}, "resource 99 not found"},
      // A resource of another kind is not a tray icon, nor is a tray icon an image or a menu.
      {"set_tooltip", {{"rid", image}, {"tooltip", "x"}}, "resource " + std::to_string(image) + " is not a tray icon"},
      {"set_icon", {{"rid", rid}, {"icon", rid}}, "resource " + std::to_string(rid) + " is not an image"},
      {"set_menu", {{"rid", rid}, {"menu", {rid, "Menu"}}}, "resource " + std::to_string(rid) + " is not a menu"},
      {"set_menu", {{"rid", rid}, {"menu", item}}, "resource " + std::to_string(item) + " is not a menu"},
      {"new", {{"options", {{"icon", 77}}}}, "resource 77 not found"},
      {"new", {{"options", "page"}},
       "invalid args `options` for command `plugin:tray|new`: invalid type: string \"page\", expected a map"},
      {"remove_by_id", {{"id", "nope"}}, "no tray icon with id nope"},
      {"set_icon_as_template", {{"rid", rid}, {"asTemplate", true}},
       "Command plugin:tray|set_icon_as_template is not supported on this platform"},
      {"set_icon_templated", {{"rid", rid}}, "Command plugin:tray|set_icon_templated is not supported on this platform"},
      {"set_native_icon", {{"rid", rid}}, "Command plugin:tray|set_native_icon is not supported on this platform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // Each bad call is refused with exactly this text.
    EXPECT_EQ(call(c.command, c.args), (Answer{false, c.error}));
  }
  // A refused new makes no icon.
  EXPECT_EQ(h().count("app.create_tray"), 2u);
}

TEST_F(TrayModule, ClicksReachOnlyThePageThatMadeTheIcon) {
  for (const char* view : {"main", "second"}) {
    // Both views listen, so any event reaching "second" would show in its snapshot.
    ASSERT_TRUE(h().call_from(view, "plugin:event|listen", R"({"event":"tray-icon","handler":5})")->ok);
  }
  make({{"id", "page"}});
  webshell::TrayIconEvent click;
  click.button = webshell::TrayIconEvent::Button::Right;
  click.position = {12.5, 30};
  h().fire_tray_event("page", click);
  // Fired with the same click; it must reach no page.
  h().fire_tray_event("main-tray", click);  // the program's own icon is not the page's
  // Drained before the snapshots are read, so that the events fired above have been handled.
  h().drain();
  const auto events = h().webview_snapshot("main")->events;
  // One event only: the page icon's click, and nothing from the program's icon.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "tray-icon");
  // Compared as parsed JSON, so 30 and 30.0 compare equal as numbers; buttonState and type come
  // out as Up and Click although only button and position were set.
  EXPECT_EQ(json::parse(events[0].payload_json),
            json::parse(R"({"id":"page","type":"Click","button":"Right","buttonState":"Up",
                            "position":{"x":12.5,"y":30.0}})"));
  EXPECT_TRUE(h().webview_snapshot("second")->events.empty());
}

TEST_F(TrayModule, AnItemChosenFromTheIconsMenuReachesThePagesWindow) {
  for (const char* view : {"main", "second"})
    ASSERT_TRUE(h().call_from(view, "plugin:event|listen", R"({"event":"zyr://menu-event","handler":3})")->ok);
  const std::uint32_t rid = make({{"id", "page"}, {"menu", menu({"a", "b"})}});
  // The menu is not shown yet, so choosing an item fails.
  EXPECT_FALSE(h().choose_menu_item("page", "b"));  // not shown yet
  ASSERT_EQ(call("show_menu", {{"rid", rid}}), (Answer{true, "null"}));
  ASSERT_TRUE(h().choose_menu_item("page", "b"));
  const auto events = h().webview_snapshot("main")->events;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "zyr://menu-event");
  // The payload holds only the chosen item's id.
  EXPECT_EQ(json::parse(events[0].payload_json), json({{"id", "b"}}));
  // "second" listens too, but the item goes only to the window of the page that made the icon.
  EXPECT_TRUE(h().webview_snapshot("second")->events.empty());
}

TEST_F(TrayModule, RemoveByIdTakesTheIconAwayAndFreesItsId) {
  const std::uint32_t rid = make({{"id", "page"}});
  EXPECT_EQ(call("remove_by_id", {{"id", "page"}}), (Answer{true, "null"}));
  // The backend was asked once to remove the icon.
  EXPECT_EQ(h().count("app.remove_tray", "page"), 1u);
  EXPECT_EQ(call("get_by_id", {{"id", "page"}}), (Answer{true, "null"}));
  // The old rid now names nothing.
  EXPECT_EQ(call("set_visible", {{"rid", rid}, {"visible", true}}),
            (Answer{false, "resource " + std::to_string(rid) + " not found"}));
  // The program's icon cannot be removed from a page.
  EXPECT_EQ(call("remove_by_id", {{"id", "main-tray"}}), (Answer{false, "no tray icon with id main-tray"}));
  // The backend was never asked to remove it.
  EXPECT_EQ(h().count("app.remove_tray", "main-tray"), 0u);
  // The id is free again, under a new resource id.
  EXPECT_GT(make({{"id", "page"}}), rid);
}

TEST_F(TrayModule, ClosingTheResourceIdTakesTheIconAwayAndFreesItsId) {
  const std::uint32_t rid = make({{"id", "page"}});
  // Closing the rid through the resources plugin removes the icon in the backend too.
  ASSERT_TRUE(h().call_from("main", "plugin:resources|close", json({{"rid", rid}}).dump())->ok);
  EXPECT_EQ(h().count("app.remove_tray", "page"), 1u);
  EXPECT_EQ(call("get_by_id", {{"id", "page"}}), (Answer{true, "null"}));
  // After the close the id is gone from the module's lookup as well.
  EXPECT_EQ(call("remove_by_id", {{"id", "page"}}), (Answer{false, "no tray icon with id page"}));
  const std::uint32_t again = make({{"id", "page"}});
  // The new icon's rid is what get_by_id now finds for "page".
  EXPECT_EQ(call("get_by_id", {{"id", "page"}}), (Answer{true, std::to_string(again)}));
  // The old id closed again touches nothing, least of all the new icon under the same id.
  EXPECT_FALSE(h().call_from("main", "plugin:resources|close", json({{"rid", rid}}).dump())->ok);
  // The backend still saw only the first removal, so the repeated close did not reach the new
  // icon.
  EXPECT_EQ(h().count("app.remove_tray", "page"), 1u);
}

}  // namespace
