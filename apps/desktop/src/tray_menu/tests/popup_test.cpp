/*
 * Tests the tray popup's pieces on the headless app: the JSON payload and the script that carries
 * it, URL-to-action parsing, the blur grace period, the page handler, and the popup window's whole
 * lifecycle. The popup clock is process-wide state guarded by its own mutex. The Popup fixture
 * pins its time source, so show times and blur checks are deterministic. Actions arrive as
 * navigations from the popup's webview. Each navigation is refused, which only hides the popup or
 * also runs an action on the main window, emits an event, or spawns the quit or restart path.
 */
#include "test_app.hpp"

#include <tray_menu/main_window.hpp>
#include <tray_menu/popup.hpp>

#include <vk/json.hpp>
#include <vk/testing/runtime_env.hpp>

#include <gtest/gtest.h>

namespace {

namespace tm = vorkel::tray_menu;
using namespace std::chrono_literals;
using tray_test::TestApp;

// A single runtime is shared by every test in this file. The spawned quit and restart tasks run on
// it.
const auto* const kRuntime = vk::testing::run_time_for_all_tests({2, 2});

// The expected string fixes both the key order and every English default text. Any change to a
// text or a key therefore breaks this test.
TEST(TrayPayload, ExactJsonWithKeysAscending) {
  EXPECT_EQ(tm::tray_payload_json(true, std::nullopt),
            R"({"quitLabel":"Quit Vorkel","restartLabel":"Restart Vorkel","settingsLabel":"Settings","shown":true,)"
            R"("statusActive":"Active","statusTray":"In Tray","toggleHint":"Click","toggleLabel":"Hide Window"})");
}

// The labels and the short texts (hint and status) resolve the locale by different rules. "ZH"
// shows the labels match regardless of case, while "zho" and "z" show the labels need more than a
// prefix.
TEST(TrayPayload, LabelsAndShortTextsFollowDifferentRules) {
  const struct {
    std::optional<std::string> locale;
    bool shown;
    std::string toggle, hint, settings;
  } cases[] = {
      {"zh-TW", true, "隐藏窗口", "左键", "设置"},
      {"zho", false, "Open Vorkel", "左键", "Settings"},  // English labels, Chinese short texts
      {"ZH", false, "打开 Vorkel", "左键", "设置"},
      {"de-DE", true, "Fenster ausblenden", "Click", "Einstellungen"},
      {"z", true, "Hide Window", "Click", "Settings"},
      {std::nullopt, false, "Open Vorkel", "Click", "Settings"},
  };
  for (const auto& c : cases) {
    auto j = vk::json::parse_strict(tm::tray_payload_json(c.shown, c.locale));
    ASSERT_TRUE(j.ok());
    EXPECT_EQ((*j)["toggleLabel"], c.toggle) << c.locale.value_or("-");
    EXPECT_EQ((*j)["toggleHint"], c.hint) << c.locale.value_or("-");
    EXPECT_EQ((*j)["settingsLabel"], c.settings) << c.locale.value_or("-");
    EXPECT_EQ((*j)["shown"], c.shown);
  }
}

// The assignment keeps the payload for a page that has not run its script yet. The `&&` guard
// skips the call until __updateTrayMenu exists.
TEST(TrayPayload, ScriptCarriesThePayloadTwice) {
  EXPECT_EQ(tm::tray_payload_script(R"({"a":1})"),
            R"(window.__pendingTrayPayload = {"a":1}; window.__updateTrayMenu && window.__updateTrayMenu({"a":1});)");
}

TEST(TrayNavigation, ActionTable) {
  const struct {
    const char* url;
    std::optional<std::string> action;
  } cases[] = {
      {"vorkel-tray://action/quit", "quit"},
      {"vorkel-tray://any-host/quit", "quit"},  // the host is not looked at
      {"vorkel-tray://action/quit/", "quit/"},  // not an action: only hides
      {"vorkel-tray://action//settings", "settings"},
      {"vorkel-tray://action/toggle?x=1#frag", "toggle"},
      {"vorkel-tray://action/a%20b", "a%20b"},  // not decoded
      {"VORKEL-TRAY://action/restart", "restart"},
      {"vorkel-tray:dismiss", "dismiss"},
      {"vorkel-tray://action", ""},
      {"zyr-tray://localhost/", std::nullopt},
      {"https://example.com/quit", std::nullopt},
      {"vorkel-trayx://action/quit", std::nullopt},
      {"not a url", std::nullopt},
  };
  // Only the scheme is checked, and it is case-insensitive. The action is everything after the
  // host and its leading slashes, up to `?` or `#`.
  for (const auto& c : cases) EXPECT_EQ(tm::tray_navigation_action(c.url), c.action) << c.url;
}

TEST(TrayBlurGrace, Table) {
  using C = tm::PopupClock::Clock;
  const C::time_point t0{};
  // The grace period is half-open. 249 ms after a show is still within it, and 250 ms is not. With
  // no recorded show, nothing is ever within the grace.
  EXPECT_TRUE(tm::within_blur_grace(t0, t0 + 100ms));
  EXPECT_TRUE(tm::within_blur_grace(t0, t0 + 249ms));
  EXPECT_FALSE(tm::within_blur_grace(t0, t0 + 250ms));
  EXPECT_FALSE(tm::within_blur_grace(t0, t0 + 300ms));
  EXPECT_FALSE(tm::within_blur_grace(std::nullopt, t0));
}

TEST(TrayPage, EveryRequestGetsThePage) {
  TestApp t;
  for (const char* method : {"GET", "POST"}) {
    // Neither the method nor the path is looked at; every request gets the same page.
    auto r = tm::serve_tray_menu_page(t.app, {method, "zyr-tray://localhost/anything?x", {}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, (decltype(r.headers){{"content-type", "text/html; charset=utf-8"}}));
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), tm::tray_menu_page());
  }
  const std::string_view page = tm::tray_menu_page();
  // These ids are the hooks the handler relies on, so each one must stay in the page.
  for (const char* id : {"statusPill", "statusText", "btnToggle", "labelToggle", "hintToggle", "labelSettings",
                         "labelRestart", "labelQuit", "__updateTrayMenu", "__pendingTrayPayload", "vorkel-tray://action/"}) {
    EXPECT_NE(page.find(id), std::string_view::npos) << id;
  }
}

class Popup : public ::testing::Test {
 protected:
  // The clock is global, so each test clears the last show time and reads `now_` under the mutex.
  // TearDown restores the real clock so later tests see real time.
  void SetUp() override {
    auto& clock = tm::popup_clock();
    vk::MutexLock lock(clock.mutex);
    clock.shown_at.reset();
    clock.now = [this] { return now_; };
  }
  void TearDown() override {
    auto& clock = tm::popup_clock();
    vk::MutexLock lock(clock.mutex);
    clock.now = [] { return tm::PopupClock::Clock::now(); };
  }
  tm::PopupClock::Clock::time_point now_{std::chrono::seconds(100)};
};

TEST_F(Popup, ShowFillsPlacesRaisesAndFocuses) {
  webshell::headless::Script script;
  script.monitors = {webshell::Monitor{std::nullopt, {0, 0}, {1920, 1080}, 1}};
  TestApp t(script);
  auto window = tm::tray_menu_window_build(t.app);
  ASSERT_TRUE(window);
  auto snap = t.h().window_snapshot("tray-menu");
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->visible);
  EXPECT_FALSE(snap->config.decorations);
  EXPECT_TRUE(snap->config.always_on_top);
  EXPECT_TRUE(snap->config.skip_taskbar);
  EXPECT_FALSE(snap->config.focused);
  EXPECT_EQ(snap->config.url, webshell::WebviewUrl::scheme("zyr-tray://localhost/"));
  EXPECT_EQ(snap->config.title, "Vorkel Tray Menu");
  EXPECT_EQ(tm::tray_menu_window_build(t.app), window);  // built once

  t.h().clear_records();
  // The size and position match the placement table's bottom-right case. The payload has
  // shown=true because the fixture's `main` starts visible, and it is delivered as one evaluated
  // script.
  tm::tray_menu_show(t.app, {1910, 1070});
  EXPECT_EQ(t.ops("tray-menu", "window."),
            (std::vector<std::string>{"window.set_size 224x198 logical", "window.set_position 1688,864 logical",
                                      "window.set_always_on_top true", "window.show", "window.set_focus"}));
  auto view = t.h().webview_snapshot("tray-menu");
  ASSERT_TRUE(view);
  ASSERT_EQ(view->scripts.size(), 1u);
  EXPECT_EQ(view->scripts[0], tm::tray_payload_script(tm::tray_payload_json(true, std::nullopt)));
}

TEST_F(Popup, BlurHidesOnlyAfterTheGrace) {
  TestApp t;
  ASSERT_TRUE(tm::tray_menu_window_build(t.app));
  const struct {
    bool shown_before;
    std::chrono::milliseconds after;
    bool hides;
  } cases[] = {{true, 100ms, false}, {true, 300ms, true}, {false, 0ms, true}};
  for (const auto& c : cases) {
    {
      auto& clock = tm::popup_clock();
      vk::MutexLock lock(clock.mutex);
      // Clearing shown_at stops the previous case's show from counting toward this case's grace.
      clock.shown_at.reset();
    }
    if (c.shown_before) tm::tray_menu_show(t.app, {10, 10});
    now_ += c.after;
    t.h().clear_records();
    tm::tray_menu_hide_on_blur(t.app);
    EXPECT_EQ(t.h().count("window.hide", "tray-menu"), c.hides ? 1u : 0u) << c.after.count();
  }
}

TEST_F(Popup, ActionsThroughTheNavigationHandler) {
  TestApp t;
  t.listen("zyr://open-settings");
  ASSERT_TRUE(tm::tray_menu_window_build(t.app));
  std::atomic<int> quits = 0, restarts = 0;
  t.app->manage(std::make_shared<tm::LeavePaths>(tm::LeavePaths{
      [&](webshell::AppHandle) -> vk::runtime::Task<void> { ++quits; co_return; },
      [&](webshell::AppHandle) -> vk::runtime::Task<void> { ++restarts; co_return; }}));

  // The page's own load goes on.
  EXPECT_TRUE(t.h().navigation_allowed("tray-menu", "zyr-tray://localhost/"));

  t.set_main(true, true, false);  // minimised
  // "settings" on a minimised main window shows, unminimises and focuses it, hides the popup, and
  // emits one open-settings event with a null payload.
  EXPECT_FALSE(t.h().navigation_allowed("tray-menu", "vorkel-tray://action/settings"));
  EXPECT_EQ(t.ops("main", "window.show"), std::vector<std::string>{"window.show"});
  EXPECT_EQ(t.h().count("window.unminimize", "main"), 1u);
  EXPECT_EQ(t.h().count("window.set_focus", "main"), 1u);
  EXPECT_EQ(t.h().count("window.hide", "tray-menu"), 1u);
  EXPECT_EQ(t.events(), std::vector<std::string>{"webview.event zyr://open-settings null"});

  t.h().clear_records();
  EXPECT_FALSE(t.h().navigation_allowed("tray-menu", "vorkel-tray://action/dismiss"));
  EXPECT_FALSE(t.h().navigation_allowed("tray-menu", "vorkel-tray://action/quit/"));
  // "dismiss" and the non-action "quit/" each only hide the popup.
  EXPECT_EQ(t.h().count("window.hide", "tray-menu"), 2u);  // and nothing else
  EXPECT_EQ(t.ops("main"), std::vector<std::string>{});

  EXPECT_FALSE(t.h().navigation_allowed("tray-menu", "vorkel-tray://x/quit"));
  EXPECT_FALSE(t.h().navigation_allowed("tray-menu", "vorkel-tray://x/restart"));
  // Quit and restart run as spawned tasks, so the test polls for up to 200 × 5 ms.
  for (int i = 0; i < 200 && (quits < 1 || restarts < 1); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(restarts, 1);

  t.set_main(true, false, true);
  EXPECT_FALSE(t.h().navigation_allowed("tray-menu", "vorkel-tray://action/toggle"));
  EXPECT_FALSE(t.h().window_snapshot("main")->visible);
  // The first toggle hides the visible, focused main window. The second shows it again.
  EXPECT_FALSE(t.h().navigation_allowed("tray-menu", "vorkel-tray://action/toggle"));
  EXPECT_TRUE(t.h().window_snapshot("main")->visible);
}

TEST_F(Popup, BuildFailureIsReportedAndShowDoesNothing) {
  webshell::headless::Script script;
  script.window_errors["tray-menu"] = "no more windows";
  TestApp t(script);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tm::tray_menu_window_build(t.app), nullptr);
  tm::tray_menu_show(t.app, {1, 1});
  // The failed build is logged twice: once by the direct build, and once by the show, which tries
  // to build again and then gives up.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tray-menu] failed to build tray menu window: no more windows\n"
            "[tray-menu] failed to build tray menu window: no more windows\n");
  auto& clock = tm::popup_clock();
  vk::MutexLock lock(clock.mutex);
  // A show that had no window must not start the blur grace.
  EXPECT_FALSE(clock.shown_at);
}

}  // namespace
