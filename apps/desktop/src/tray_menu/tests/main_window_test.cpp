/*
 * Tests the main-window helpers against a headless app and reads the actions they record. These
 * include toggling, the meaning of "visible", and relabelling of the tray menu. The relabel tests
 * rely on TrayMenuState remembering the pair of shown flag and locale it last applied. A refresh
 * that sees the same pair writes no labels.
 */
#include "test_app.hpp"

#include <tray_menu/main_window.hpp>

#include <system/system.hpp>

namespace {

namespace tm = vorkel::tray_menu;
using tray_test::TestApp;

// Each case starts from a fresh app, so records from one case never leak into the next.
TEST(MainWindow, ToggleTable) {
  const struct {
    const char* name;
    bool visible, minimized, focused;
    std::vector<std::string> want;
  } cases[] = {
      {"visible and focused hides", true, false, true, {"window.hide"}},
      {"visible behind others comes forward", true, false, false, {"window.show", "window.set_focus"}},
      {"minimised is restored", true, true, false, {"window.show", "window.unminimize", "window.set_focus"}},
      {"hidden is shown", false, false, false, {"window.show", "window.set_focus"}},
  };
  for (const auto& c : cases) {
    TestApp t;
    t.set_main(c.visible, c.minimized, c.focused);
    tm::toggle_main_window(t.app);
    std::vector<std::string> acts;
    // The `window.is_*` queries made while deciding are dropped, so only the actions taken are
    // compared.
    for (const auto& op : t.ops("main", "window.")) {
      if (op.rfind("window.is_", 0) != 0) acts.push_back(op);
    }
    EXPECT_EQ(acts, c.want) << c.name;
  }
}

TEST(MainWindow, VisibleMeansShownAndNotMinimised) {
  TestApp t;
  t.set_main(true, false, false);
  EXPECT_TRUE(tm::main_window_visible(t.app));
  t.set_main(true, true, false);
  EXPECT_FALSE(tm::main_window_visible(t.app));
  t.set_main(false, false, false);
  EXPECT_FALSE(tm::main_window_visible(t.app));
  // With no `main` window at all, the app counts as not visible. Toggling then records nothing.
  TestApp none({}, false);
  EXPECT_FALSE(tm::main_window_visible(none.app));
  tm::toggle_main_window(none.app);  // nothing to do, nothing fails
  EXPECT_TRUE(none.h().records().empty());
}

TEST(MainWindow, RefreshRelabelsOnlyOnChange) {
  TestApp t;
  auto built = tm::build_tray_menu(t.app, std::nullopt);
  ASSERT_TRUE(built.ok());
  // A build with no locale records "en" as its locale.
  EXPECT_EQ(tray_test::applied(*built->state), (tm::TrayMenuState::Applied{true, "en"}));
  t.app->manage(built->state);
  auto labels = [&] { return t.ops("toggle", "menu_item.set_text"); };

  t.h().clear_records();
  // Both calls resolve to the stored pair {true, "en"}, so neither one writes a label.
  tm::refresh_tray_menu(t.app, "en");  // same pair as at build time
  tm::refresh_tray_menu(t.app, std::nullopt);
  EXPECT_TRUE(labels().empty());

  tm::hide_main_window(t.app);
  // Across the hide and this refresh, the toggle item is relabelled exactly once.
  tm::refresh_tray_menu(t.app, std::nullopt);
  EXPECT_EQ(labels(), std::vector<std::string>{"menu_item.set_text Open Vorkel"});

  t.h().clear_records();
  tm::refresh_tray_menu(t.app, "fr-FR");
  // The second fr-FR call finds the same pair already applied and writes nothing.
  tm::refresh_tray_menu(t.app, "fr-FR");
  EXPECT_EQ(labels(), std::vector<std::string>{"menu_item.set_text Ouvrir Vorkel"});
  EXPECT_EQ(t.ops("quit", "menu_item.set_text"), std::vector<std::string>{"menu_item.set_text Quitter Vorkel"});

  t.h().clear_records();
  tm::show_main_window(t.app);  // takes the tray's locale copy: none registered, so English
  EXPECT_EQ(labels(), std::vector<std::string>{"menu_item.set_text Hide Window"});
}

TEST(MainWindow, RefreshFromStateUsesTheTrayLocale) {
  TestApp t;
  auto built = tm::build_tray_menu(t.app, std::nullopt);
  ASSERT_TRUE(built.ok());
  t.app->manage(built->state);
  // refresh_tray_menu_from_state takes its locale, zh-CN, from the managed SystemState.
  t.app->manage(std::make_shared<vorkel::system::SystemState>(vorkel::settings::SettingsFile{}, "zh-CN"));
  t.h().clear_records();
  tm::refresh_tray_menu_from_state(t.app);
  EXPECT_EQ(t.ops("toggle", "menu_item.set_text"), std::vector<std::string>{"menu_item.set_text 隐藏窗口"});
}

TEST(MainWindow, ShowWithoutMainStillRefreshes) {
  TestApp t({}, false);
  auto built = tm::build_tray_menu(t.app, "de");
  ASSERT_TRUE(built.ok());
  t.app->manage(built->state);
  EXPECT_EQ(tray_test::applied(*built->state), (tm::TrayMenuState::Applied{false, "de"}));
  tm::show_main_window(t.app);
  // Shown stays false because there is no `main`. The locale falls back to "en" because
  // show_main_window uses the tray's locale copy, not the "de" given at build time.
  EXPECT_EQ(tray_test::applied(*built->state), (tm::TrayMenuState::Applied{false, "en"}));
}

}  // namespace
