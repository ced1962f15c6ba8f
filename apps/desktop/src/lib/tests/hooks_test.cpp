/*
 * Tests the program's window, run and page-load hooks on a headless shell set up with the states
 * they touch. Hooked installs a sidecar state, a close-behavior state built from the given
 * snapshot, a system state, a tray made at setup and a stop-bar window, then clears the record log
 * so counts cover only what each test does. Tests fire window events or page loads and read back
 * window snapshots, state flags and counts of recorded calls.
 */
#include <lib/hooks.hpp>

#include <close_behavior/close_behavior.hpp>
#include <sidecar/state.hpp>
#include <system/system.hpp>
#include <tray_menu/main_window.hpp>
#include <tray_menu/tray_icon.hpp>

#include <lib/testing/shell_fixture.hpp>

#include <vk/testing/steps.hpp>

#include <gtest/gtest.h>

namespace {

using vorkel::close_behavior::CloseBehavior;
using vorkel::close_behavior::CloseBehaviorSnapshot;
using vorkel::close_behavior::CloseBehaviorState;
using vorkel::settings::SettingsFile;
using namespace std::chrono_literals;
using Kind = webshell::WindowEvent::Kind;

// The program's hooks on the program's context with the states they touch, a tray and the stop bar.
struct Hooked {
  std::optional<shelltest::Shell> shell;
  webshell::AppHandle app;
  webshell::headless::HeadlessApp& h() const { return webshell::headless::of(app); }

  // The default policy is minimise to tray with the second snapshot field set; each test builds
  // its own Hooked, so state does not carry over between tests or cases.
  explicit Hooked(CloseBehaviorSnapshot snapshot = {CloseBehavior::MinimizeToTray, true}) {
    shelltest::ShellOptions o;
    o.modules = false;
    o.extra = [snapshot](webshell::Builder& b) {
      b.manage(vorkel::sidecar::new_sidecar_state());  // no child: the exit shutdown ends at once
      b.manage(std::make_shared<CloseBehaviorState>(SettingsFile{}, snapshot));
      b.manage(std::make_shared<vorkel::system::SystemState>(SettingsFile{}, std::nullopt));
      b.setup([](const webshell::AppHandle& a) { return vorkel::tray_menu::create_tray(a, std::nullopt, {}); });
      b.on_window_event(vorkel::lib::handle_window_event);
      b.on_run_event(vorkel::lib::handle_run_event);
    };
    o.context = [](webshell::Context& ctx) {
      webshell::WindowConfig bar;
      bar.label = "cua-stop-bar";
      ctx.windows.push_back(bar);
    };
    shell.emplace(std::filesystem::path(), std::move(o));
    app = shell->app;
    EXPECT_TRUE(shell->started);
    // Clearing after startup makes every count in a test start from zero.
    h().clear_records();
  }
  CloseBehaviorState& close() const { return *app->state<CloseBehaviorState>(); }
  // Returns the event after the hooks ran on it, so a test can read close_prevented() from the
  // result.
  webshell::WindowEvent fire(const std::string& label, Kind kind, bool focused = false) const {
    webshell::WindowEvent e;
    e.kind = kind;
    e.focused = focused;
    return h().fire_window_event(label, e);
  }
};

TEST(WindowHook, CloseOfMainIsAlwaysPreventedAndHandedToThePolicy) {
  Hooked t;
  EXPECT_TRUE(t.fire("main", Kind::CloseRequested).close_prevented());
  // Confirmed minimise-to-tray: the policy hides main in its own task, then relabels the tray menu.
  EXPECT_TRUE(vk::testing::eventually([&] { return t.h().count("menu_item.set_text", "toggle") > 0; },
                                      std::chrono::seconds(1), 2ms));
  EXPECT_FALSE(t.h().window_snapshot("main")->visible);
  EXPECT_EQ(t.h().count("menu_item.set_text", "toggle"), 1u);  // relabelled "Open Vorkel"
  // Other windows close normally; labels match exactly.
  EXPECT_FALSE(t.fire("cua-stop-bar", Kind::CloseRequested).close_prevented());
  EXPECT_FALSE(t.fire("Main", Kind::CloseRequested).close_prevented());
}

TEST(WindowHook, FocusOfMainClearsTheExitApproval) {
  const struct {
    Kind kind;
    bool focused;
    bool approval_kept;
  } cases[] = {{Kind::Focused, true, false}, {Kind::Focused, false, true}, {Kind::Resized, false, true},
               {Kind::Moved, false, true}};
  // Only Focused with focused set counts as main gaining focus; a blur, resize or move leaves the
  // approval in place.
  for (const auto& c : cases) {
    Hooked t;
    // Set before the event so each case shows whether the hook cleared it.
    t.close().exit_approved = true;
    (void)t.fire("main", c.kind, c.focused);
    EXPECT_EQ(t.close().exit_approved.load(), c.approval_kept) << static_cast<int>(c.kind) << c.focused;
  }
}

TEST(WindowHook, FocusAndResizeRefreshTheTrayMenu) {
  Hooked t;
  (void)t.app->get_window("main")->minimize();
  t.h().clear_records();
  (void)t.fire("main", Kind::Resized);
  (void)t.fire("main", Kind::Focused, false);  // same pair again: labels set once
  EXPECT_EQ(t.h().count("menu_item.set_text", "toggle"), 1u);
}

TEST(WindowHook, PopupHidesOnBlurButNotOnOtherEvents) {
  Hooked t;
  // A committed page load in main builds the tray popup; drain runs the queued work before events
  // are fired at it.
  t.h().page_load("main", "http://127.0.0.1:1/");
  t.h().drain();
  (void)t.fire("tray-menu", Kind::Focused, true);
  (void)t.fire("tray-menu", Kind::Resized);
  EXPECT_EQ(t.h().count("window.hide", "tray-menu"), 0u);
  // Not shown since start: a focus loss hides it.
  (void)t.fire("tray-menu", Kind::Focused, false);
  EXPECT_EQ(t.h().count("window.hide", "tray-menu"), 1u);
  (void)t.fire("cua-stop-bar", Kind::Focused, false);
  // Counted without a label: the stop bar's blur adds no hide to any window.
  EXPECT_EQ(t.h().count("window.hide"), 1u);
}

TEST(RunHook, ExitRequestedShutsTheSidecarDownAndExits) {
  Hooked t;
  // exit(0) goes through the run hook, which shuts the sidecar down; with no child that ends at
  // once and join returns code 0.
  t.app->exit(0);
  EXPECT_EQ(t.h().join(), 0);
}

TEST(PageLoadHook, ANewPageInMainDropsAPendingFrontEndPromptOnly) {
  const struct {
    const char* name;
    bool commits;  // false: a download or a 204 answer
    bool native;   // the open prompt is a native dialog
    bool prompt_open_after;
  } cases[] = {
      {"committed page, front-end prompt", true, false, false},
      {"load that never commits", false, false, true},
      {"committed page, native dialog", true, true, true},
  };
  // A fresh shell per case, with both prompt flags set by hand before the load.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hooked t;
    t.close().prompt_open = true;
    t.close().native_prompt_open = c.native;
    t.h().page_load("main", "http://127.0.0.1:1/", c.commits);
    EXPECT_EQ(t.close().prompt_open.load(), c.prompt_open_after);
  }
}

TEST(PageLoadHook, TheTrayPopupIsBuiltHiddenOnceMainsPageHasLoaded) {
  Hooked t;
  EXPECT_FALSE(t.h().window_snapshot("tray-menu"));
  t.h().page_load("main", "http://127.0.0.1:1/", false);  // a download: nothing loaded
  t.h().drain();
  EXPECT_FALSE(t.h().window_snapshot("tray-menu"));
  // A committed load creates the popup hidden; a later load in main does not create a second one,
  // as the count of create_window calls shows.
  t.h().page_load("main", "http://127.0.0.1:1/");
  t.h().drain();
  auto popup = t.h().window_snapshot("tray-menu");
  ASSERT_TRUE(popup);
  EXPECT_FALSE(popup->visible);
  t.h().page_load("main", "http://127.0.0.1:1/again");
  t.h().drain();
  EXPECT_EQ(t.h().count("app.create_window", "tray-menu"), 1u);
}

}  // namespace
