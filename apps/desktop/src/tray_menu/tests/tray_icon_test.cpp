/*
 * Tests the tray icon side. The first part covers ICO decoding, which picks an entry by a wanted
 * size, then by bit depth, then by area, and rejects bad files with fixed messages. The second
 * part covers how tray clicks and menu ids drive the popup and the main window. create_tray builds
 * the tray menu state and the icon. The popup window is built separately, as it would be once
 * main's page has loaded. Click events are fired into the headless shell and drained before the
 * recorded window ops are counted.
 */
#include "test_app.hpp"

#include <webshell/image_decode.hpp>
#include <tray_menu/main_window.hpp>
#include <tray_menu/tray_icon.hpp>
#include <vk/testing/steps.hpp>

#include <fstream>
#include <iterator>

namespace {

namespace tm = vorkel::tray_menu;
using namespace std::chrono_literals;
using tray_test::TestApp;
using E = webshell::TrayIconEvent;

// The fixture directory comes from VORKEL_TRAY_FIXTURES, with a repository-relative fallback. A
// missing file yields an empty vector.
std::vector<std::uint8_t> read_fixture(const std::string& name) {
  std::ifstream in(vk::testing::env_or("VORKEL_TRAY_FIXTURES", "apps/desktop/src/tray_menu/tests/fixtures") + "/" + name,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The 20 px entry wins over the larger 48 px one because 32 bpp beats 24 bpp. Area only separates
// entries with equal bits. The first pixel, {0,255,0,128}, confirms the half-transparent green
// entry was decoded.
TEST(IcoDecode, PicksMostBitsThenLargestArea) {
  // Entries: 16 px 32 bpp blue, 48 px 24 bpp red, 20 px 32 bpp half-transparent green.
  auto image = webshell::decode_ico(read_fixture("mixed_entries.ico"));
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 20u);
  EXPECT_EQ(image->height, 20u);
  ASSERT_EQ(image->rgba.size(), 20u * 20u * 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(image->rgba.begin(), image->rgba.begin() + 4),
            (std::vector<std::uint8_t>{0, 255, 0, 128}));
}

TEST(IcoDecode, AWantedSizeComesFirst) {
  const struct {
    std::optional<std::uint32_t> side;
    std::uint32_t width;
  } cases[] = {{16, 16}, {48, 48}, {20, 20}, {32, 20}, {std::nullopt, 20}};
  for (const auto& c : cases) {
    auto image = webshell::decode_ico(read_fixture("mixed_entries.ico"), c.side);
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image->width, c.width) << c.side.value_or(0);
  }
  // The application icon gives main its 32-pixel entry.
  auto icon = tm::app_window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->rgba.size(), 32u * 32u * 4u);
}

TEST(IcoDecode, EmbeddedIconIsTheLargestEntry) {
  auto image = webshell::decode_ico(tm::embedded_tray_icon());
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->height, 64u);
  EXPECT_EQ(image->rgba.size(), 64u * 64u * 4u);
}

// An ICO file has a 6-byte header and 16-byte directory entries. 6+32 is therefore the third
// entry, and +12 and +13 are the low and high bytes of its little-endian data offset.
TEST(IcoDecode, BadFilesGiveClearErrors) {
  auto file = read_fixture("mixed_entries.ico");
  auto truncated_png = file;
  truncated_png.resize(file.size() - 40);  // the last entry (the chosen one) loses its end
  auto outside = file;
  outside[6 + 32 + 12] = 0xff;  // the chosen entry's offset points past the end
  outside[6 + 32 + 13] = 0xff;
  auto not_png = file;
  const std::size_t chosen_at = file[6 + 32 + 12] | file[6 + 32 + 13] << 8;
  not_png[chosen_at + 1] = 'X';
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"empty", {}, "not an ICO file"},
      {"cursor type", {0, 0, 2, 0, 1, 0}, "not an ICO file"},
      {"no images", {0, 0, 1, 0, 0, 0}, "ICO file without images"},
      {"directory cut", {0, 0, 1, 0, 2, 0, 16, 16}, "ICO directory truncated"},
      {"entry outside", outside, "ICO entry outside the file"},
      {"truncated PNG", truncated_png, "ICO entry outside the file"},
      {"entry not PNG", not_png, "ICO entry is not a PNG image"},
  };
  for (const auto& c : cases) {
    auto r = webshell::decode_ico(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The bytes carry a valid PNG signature followed by junk. Only the message prefix is fixed; the
  // rest comes from the decoder.
  std::vector<std::uint8_t> garbage_png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
  auto r = webshell::decode_png(garbage_png);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("invalid PNG image: ", 0), 0u) << r.error();
}

// Only release events act. A left release hides the popup and toggles main, which is visible and
// focused here, so it hides. A right release shows the popup. Presses, the middle button, double
// clicks and enter events do nothing.
TEST(TrayIcon, ClickTable) {
  const struct {
    const char* name;
    E event;
    bool popup_hidden;
    bool main_toggled;
    bool popup_shown;
  } cases[] = {
      {"left release", {E::Kind::Click, E::Button::Left, E::ButtonState::Up, {5, 5}, "main-tray"}, true, true, false},
      {"right release", {E::Kind::Click, E::Button::Right, E::ButtonState::Up, {5, 5}, "main-tray"}, false, false, true},
      {"left press", {E::Kind::Click, E::Button::Left, E::ButtonState::Down, {5, 5}, "main-tray"}, false, false, false},
      {"right press", {E::Kind::Click, E::Button::Right, E::ButtonState::Down, {5, 5}, "main-tray"}, false, false, false},
      {"middle release", {E::Kind::Click, E::Button::Middle, E::ButtonState::Up, {5, 5}, "main-tray"}, false, false, false},
      {"double click", {E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up, {5, 5}, "main-tray"}, false, false, false},
      {"enter", {E::Kind::Enter, E::Button::Left, E::ButtonState::Up, {5, 5}, "main-tray"}, false, false, false},
  };
  for (const auto& c : cases) {
    TestApp t;
    ASSERT_TRUE(tm::create_tray(t.app, std::nullopt, {}).ok());
    ASSERT_TRUE(tm::tray_menu_window_build(t.app));  // as once main's page has loaded
    t.set_main(true, false, true);
    t.h().fire_tray_event("main-tray", c.event);
    t.h().drain();
    EXPECT_EQ(t.h().count("window.hide", "tray-menu"), c.popup_hidden ? 1u : 0u) << c.name;
    EXPECT_EQ(t.h().count("window.hide", "main"), c.main_toggled ? 1u : 0u) << c.name;
    EXPECT_EQ(t.h().count("window.show", "tray-menu"), c.popup_shown ? 1u : 0u) << c.name;
  }
}

TEST(TrayIcon, CreationBuildsMenuAndIcon) {
  TestApp t;
  t.h().clear_records();
  ASSERT_TRUE(tm::create_tray(t.app, "de", {}).ok());
  EXPECT_TRUE(t.app->try_state<tm::TrayMenuState>());
  // Creating the tray does not build the popup window.
  EXPECT_FALSE(t.h().window_snapshot("tray-menu"));  // built once main's page has loaded
  EXPECT_EQ(t.h().count("app.create_tray", "main-tray"), 1u);
  auto state = t.app->state<tm::TrayMenuState>();
  EXPECT_EQ(tray_test::applied(*state), (tm::TrayMenuState::Applied{true, "de"}));
  const auto rec = t.h().records();
  const auto tray = std::find_if(rec.begin(), rec.end(), [](const auto& r) { return r.op == "app.create_tray"; });
  ASSERT_NE(tray, rec.end());
  // The tray is created once under id main-tray, and the Vorkel detail is recorded.
  EXPECT_EQ(tray->detail, "Vorkel");
}

// Hiding main really hides it only when a tray host shows the icon. Without a host, main is
// minimised instead.
TEST(TrayIcon, HidingMainMinimisesItWhenNoTrayHostShowsTheIcon) {
  for (const bool host : {true, false}) {
    SCOPED_TRACE(host ? "tray host" : "no tray host");
    webshell::headless::Script script;
    script.tray_host = host;
    TestApp t(script);
    ASSERT_TRUE(tm::create_tray(t.app, std::nullopt, {}).ok());
    t.set_main(true, false, true);
    tm::hide_main_window(t.app);
    EXPECT_EQ(t.h().count("window.hide", "main"), host ? 1u : 0u);
    EXPECT_EQ(t.h().count("window.minimize", "main"), host ? 0u : 1u);
  }
}

TEST(TrayIcon, MenuOrTrayErrorsEndTheSetup) {
  webshell::headless::Script script;
  script.tray_error = "no tray host";
  TestApp t(script);
  auto r = tm::create_tray(t.app, std::nullopt, {});
  ASSERT_FALSE(r.ok());
  // The tray error comes back unchanged as create_tray's error.
  EXPECT_EQ(r.error(), "no tray host");
}

TEST(TrayIcon, MenuEventTable) {
  const struct {
    const char* id;
    bool main_visible_before;
    std::optional<bool> main_visible_after;  // nullopt: untouched
    bool settings_event;
  } cases[] = {
      {"show", false, true, false},      {"hide", true, false, false},     {"toggle", true, false, false},
      {"toggle", false, true, false},    {"settings", false, true, true},  {"bogus", true, std::nullopt, false},
      {"Show", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    TestApp t;
    t.listen("zyr://open-settings");
    t.set_main(c.main_visible_before, false, c.main_visible_before);
    tm::on_tray_menu_event(t.app, c.id);
    if (c.main_visible_after) {
      EXPECT_EQ(t.h().window_snapshot("main")->visible, *c.main_visible_after) << c.id;
    } else {
      EXPECT_EQ(t.ops("main", "window.s").size() + t.ops("main", "window.h").size(), 0u) << c.id;
    }
    EXPECT_EQ(t.events().size(), c.settings_event ? 1u : 0u) << c.id;
  }
}

TEST(TrayIcon, SettingsWithoutMainStillEmits) {
  // No page but main may listen to the event; with main gone, the popup listens under a check that
  // admits it, to see the emit.
  TestApp t({}, false, [](webshell::Context& ctx) {
    ctx.access_check = [](const webshell::AccessRequest&) { return std::optional(webshell::AccessGrant{}); };
  });
  ASSERT_TRUE(tm::tray_menu_window_build(t.app));
  auto answer = t.h().call_from("tray-menu", "plugin:event|listen", R"({"event":"zyr://open-settings","handler":1})");
  // The popup's listen only succeeds because the context's access check grants every request.
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->text : "no answer");
  tm::on_tray_menu_event(t.app, "settings");
  EXPECT_EQ(t.h().count("webview.event", "tray-menu"), 1u);
}

TEST(TrayIcon, QuitAndRestartAreSpawned) {
  TestApp t;
  std::promise<std::string> done;
  auto fut = done.get_future();
  ASSERT_TRUE(tm::create_tray(t.app, std::nullopt,
                              {[&](webshell::AppHandle) -> vk::runtime::Task<void> {
                                 done.set_value("quit");
                                 co_return;
                               },
                               {}})
                  .ok());
  // With an empty restart path, "restart" does nothing. Quit is spawned, and the test waits up to
  // 2 s for it to run.
  tm::on_tray_menu_event(t.app, "restart");  // no restart path given: nothing
  tm::on_tray_menu_event(t.app, "quit");
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "quit");
}

}  // namespace
