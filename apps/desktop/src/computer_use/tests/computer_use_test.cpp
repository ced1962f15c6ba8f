/*
 * Tests the computer-use module against a headless app: table tests for the pure helpers, then
 * scenarios that run the commands through Fixture and check recorded operations, emitted events
 * and window snapshots. Fixture starts a shell with the global-shortcut plug-in and a managed
 * StopHotkeyState, and makes "main" listen for the stop event so emitted events can be counted per
 * window. On Windows one more test uses the system hot-key backend with real key presses.
 */
#include <computer_use/computer_use.hpp>

#include <lib/testing/shell_fixture.hpp>

#include <vk/testing/runtime_env.hpp>
#include <vk/url.hpp>

#include <gtest/gtest.h>

#include <optional>

#ifdef _WIN32
#include <vk/testing/steps.hpp>
#include <vk/win_input.hpp>
#include <webshell/windows_shortcuts.hpp>
#endif

namespace {

using namespace vorkel::computer_use;
using webshell::headless::HeadlessApp;

const auto* const kRuntime = vk::testing::run_time_for_all_tests({2, 2});

// Mapping is per whole piece: compound names such as CommandOrControl are only lower-cased,
// repeated modifiers stay, and empty pieces survive.
TEST(StopHotkey, Normalisation) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Ctrl + Shift + K", "Control+Shift+k"},
      {"  Ctrl+Shift+K  ", "Control+Shift+k"},
      {"cmd+esc", "Super+Escape"},
      {"Option+Command+S", "Alt+Super+s"},
      {"CommandOrControl+X", "commandorcontrol+x"},
      {"control+ALT+escape", "Control+Alt+Escape"},
      {"meta+super+F5", "Super+Super+f5"},
      {"Shift+Space", "Shift+space"},
      {"a++b", "a++b"},
      {"Ctrl+", "Control+"},
      {"+", "+"},
      {"", ""},
      {"\u3000Ctrl\u3000+k", "Control+k"},  // Unicode white space is trimmed too
      {"Ctrl+\xC3\x89", "Control+\xC3\x89"},  // only ASCII letters are lower-cased
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_hotkey(c.in), c.out) << c.in;
}

// The separator case shows the three-byte U+2028 and U+2029 sequences turning into escapes while
// other non-ASCII text stays raw.
TEST(StopBar, ScriptLiteralTable) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Stop sharing", R"("Stop sharing")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nbreak\ttab\x01", R"("line\nbreak\ttab\u0001")"},
      {"</script><b>&amp;", R"("\u003c/script\u003e\u003cb\u003e\u0026amp;")"},
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"caf\u00e9 \u2192 \u505c\u6b62", "\"caf\u00e9 \u2192 \u505c\u6b62\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_literal(c.in), c.out) << c.in;
}

// "%" and "+" are escaped too, since only the unreserved set is kept.
TEST(StopBar, PercentEncodeTable) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b<c>", "a%20b%3Cc%3E"},
      {"\u00e9", "%C3%A9"},
      {"%/?#+", "%25%2F%3F%23%2B"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

// Each expected x is (width / scale - 340) / 2 clamped at 0; e.g. 1000 at scale 2 gives (500 -
// 340) / 2 = 80, and a monitor exactly 340 wide gives 0.
TEST(StopBar, XPositionTable) {
  const struct {
    double width, scale, x;
  } cases[] = {{1920, 1.5, 470}, {1920, 1, 790}, {3840, 2, 790}, {300, 1, 0}, {340, 1, 0}, {1000, 2, 80}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(stop_bar_x(c.width, c.scale), c.x) << c.width << "@" << c.scale;
}

// A running headless app with `main` listening to the stop event.
struct Fixture {
  // Emplaced in the constructor body once the options are filled.
  std::optional<shelltest::Shell> shell;
  webshell::AppHandle app;
  HeadlessApp& h() const { return webshell::headless::of(app); }

  explicit Fixture(webshell::headless::Script script = {}) {
    shelltest::ShellOptions o;
    o.modules = false;
    o.script = std::move(script);
    o.extra = [](webshell::Builder& b) {
      // The commands need both: the shortcut plug-in for cua_set_stop_hotkey and the state that
      // app->state<StopHotkeyState>() fetches.
      b.plugin(webshell::plugin::GlobalShortcut{});
      b.manage(std::make_shared<StopHotkeyState>());
    };
    shell.emplace(std::filesystem::path(), std::move(o));
    app = shell->app;
    EXPECT_TRUE(shell->started);
    // Makes stop events show up as webview.event records for "main", which the tests count.
    auto answer = h().call_from("main", "plugin:event|listen", R"({"event":"cua:stop-sharing","handler":1})");
    EXPECT_TRUE(answer && answer->ok);
  }

  // The answer as the page gets it.
  static vk::Result<std::string> answer(vk::Result<vk::json::Reply> reply) {
    // An error reply passes through unchanged; a value is dumped to JSON text, so answers compare
    // as "true", "false" or "null".
    VK_TRY_ASSIGN(auto value, std::move(reply));
    return value.dump();
  }
  vk::Result<std::string> set_hotkey(std::optional<std::string> s) {
    return answer(vk::runtime::block_on(cua_set_stop_hotkey(app, std::move(s))));
  }
  vk::Result<std::string> set_bar(bool visible, std::uint32_t count, std::optional<std::string> stop = std::nullopt,
                                  std::optional<std::string> status = std::nullopt) {
    return answer(
        vk::runtime::block_on(cua_set_floating_bar(app, visible, count, std::move(stop), std::move(status))));
  }
  // Takes the same lock the command holds, so it reads the value a finished command left.
  std::optional<std::string> stored() {
    auto state = app->state<StopHotkeyState>();
    return vk::runtime::block_on([](std::shared_ptr<StopHotkeyState> s) -> vk::runtime::Task<std::optional<std::string>> {
      auto guard = co_await s->mutex.lock();
      co_return s->hotkey;
    }(state));
  }
  // Keeps only shortcut.* records as op, target and detail, so a test can compare the exact
  // unregister/register order.
  std::vector<std::string> shortcut_ops() const {
    std::vector<std::string> out;
    for (const auto& r : h().records()) {
      if (r.op.rfind("shortcut.", 0) == 0) out.push_back(r.op + " " + r.target + r.detail);
    }
    return out;
  }
};

TEST(StopHotkey, CommandScenarios) {
  webshell::headless::Script script;
  // Registering this normalised text fails with this message; the "taken" case types "
  // Ctrl+Alt+K", which normalises to it while the error quotes the trimmed input.
  script.shortcut_errors["Control+Alt+k"] = "already held by another program";
  Fixture f(script);

  auto r = f.set_hotkey(" Ctrl + Shift + K ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "true");
  EXPECT_EQ(f.stored(), "Control+Shift+k");

  // The same shortcut again: removed first, then registered again.
  f.h().clear_records();
  // Even an identical shortcut is unregistered first and then registered again.
  EXPECT_EQ(*f.set_hotkey("Ctrl+Shift+K"), "true");
  EXPECT_EQ(f.shortcut_ops(), (std::vector<std::string>{"shortcut.unregister Control+Shift+k",
                                                        "shortcut.register Control+Shift+k"}));

  const struct {
    const char* name;
    std::optional<std::string> input;
    std::optional<std::string> error_prefix;  // nullopt: answers false
  } failures[] = {
      {"none", std::nullopt, std::nullopt},
      {"blank", " \t ", std::nullopt},
      {"empty last piece", "Ctrl+", "Invalid shortcut 'Ctrl+': "},
      {"taken", " Ctrl+Alt+K", "Failed to register global shortcut 'Ctrl+Alt+K': already held by another program"},
  };
  // Each case starts from a registered Control+Shift+k so it can show the old hotkey goes away
  // whether the new input is absent, blank, unparsable or refused.
  for (const auto& c : failures) {
    ASSERT_TRUE(f.set_hotkey("Ctrl+Shift+K").ok());
    auto got = f.set_hotkey(c.input);
    if (c.error_prefix) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().rfind(*c.error_prefix, 0), 0u) << c.name << ": " << got.error();
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, "false") << c.name;
    }
    // Whatever happened, the earlier hotkey is gone and nothing is left registered.
    EXPECT_EQ(f.stored(), std::nullopt) << c.name;
    f.h().clear_records();
    // No event after this press proves the earlier hotkey was unregistered.
    f.h().press_shortcut("Control+Shift+k");
    EXPECT_EQ(f.h().count("webview.event"), 0u) << c.name;
  }
}

TEST(StopHotkey, PressEmitsAndHidesTheBar) {
  Fixture f;
  ASSERT_TRUE(f.set_hotkey("cmd+esc").ok());
  // stop_hotkey_pressed hides only a bar that exists, so without one this press just emits.
  f.h().press_shortcut("Super+Escape");  // no bar yet: only the event
  EXPECT_EQ(f.h().count("webview.event", "main"), 1u);

  ASSERT_TRUE(f.set_bar(true, 1).ok());
  ASSERT_TRUE(f.h().window_snapshot("cua-stop-bar")->visible);
  f.h().clear_records();
  // A release state is ignored by the handler, so no event is recorded.
  f.h().press_shortcut("Super+Escape", webshell::ShortcutState::Released);
  EXPECT_EQ(f.h().count("webview.event"), 0u);
  f.h().press_shortcut("Super+Escape");
  EXPECT_EQ(f.h().records().front(), (webshell::headless::Record{"webview.event", "main", "cua:stop-sharing null"}));
  EXPECT_FALSE(f.h().window_snapshot("cua-stop-bar")->visible);
  // Hiding the bar leaves the hotkey registered; records were cleared earlier, so two presses give
  // a count of 2.
  f.h().press_shortcut("Super+Escape");  // stays registered
  EXPECT_EQ(f.h().count("webview.event"), 2u);
}

#ifdef _WIN32
// On Windows the stop hotkey is one of the system's hot keys: typed on the system's keyboard it stops
// sharing; a combination another program holds is refused, and the earlier hotkey is free again.
TEST(StopHotkey, SystemHotKeyOnWindows) {
  // The backend posts its handler through the app, which does not exist yet when the script is
  // made, so the slot is filled after the fixture starts.
  auto slot = std::make_shared<std::weak_ptr<webshell::App>>();
  webshell::headless::Script script;
  script.global_shortcuts = webshell::windows::make_global_shortcuts([slot](std::function<void()> handler) {
    if (auto app = slot->lock()) (void)app->post(std::move(handler));
  });
  Fixture f(script);
  *slot = f.app;
  ASSERT_TRUE(f.set_bar(true, 1).ok());
  ASSERT_EQ(*f.set_hotkey("Ctrl+Shift+K"), "true");

  // Delivery is posted to the app, so eventually polls for the event and drain runs the remaining
  // posted work before the bar is checked.
  ASSERT_TRUE(vk::testing::press_keys({VK_CONTROL, VK_SHIFT, 'K'}));
  EXPECT_TRUE(vk::testing::eventually([&] { return f.h().count("webview.event", "main") == 1; }));
  f.h().drain();
  EXPECT_FALSE(f.h().window_snapshot("cua-stop-bar")->visible);

  // A second backend holding Control+Alt+j makes the app's registration of that combination fail.
  auto other = webshell::windows::make_global_shortcuts([](std::function<void()>) {});
  ASSERT_TRUE(other->register_shortcut(*webshell::parse_shortcut("Control+Alt+j"), [](auto&&...) {}));
  auto taken = f.set_hotkey("ctrl+alt+j");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "Failed to register global shortcut 'ctrl+alt+j': shortcut Control+Alt+j is taken by another program");
  EXPECT_EQ(f.stored(), std::nullopt);
  // Succeeding here shows the failed call also released the earlier Control+Shift+k.
  EXPECT_TRUE(other->register_shortcut(*webshell::parse_shortcut("Control+Shift+k"), [](auto&&...) {}));
}
#endif

TEST(StopBar, BuiltOnceThenRetextedShownAndHidden) {
  webshell::headless::Script script;
  // The monitor's origin x is 100, yet the expected x of 470 comes from width 1920 and scale 1.5
  // alone.
  script.monitors = {webshell::Monitor{std::nullopt, {100, 0}, {1920, 1080}, 1.5}};
  Fixture f(script);

  // Both calls end in the hide path, and with no bar nothing is built.
  EXPECT_EQ(*f.set_bar(true, 0), "null");  // shared count 0: nothing built
  EXPECT_EQ(*f.set_bar(false, 3), "null");
  EXPECT_FALSE(f.h().window_snapshot("cua-stop-bar"));

  ASSERT_EQ(*f.set_bar(true, 1), "null");
  auto bar = f.h().window_snapshot("cua-stop-bar");
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->config.title, "Vorkel Computer Use");
  EXPECT_EQ(bar->config.position, (webshell::LogicalPosition{470, 12}));  // the monitor's origin is not added
  EXPECT_EQ(bar->config.width, 340);
  EXPECT_EQ(bar->config.height, 44);
  EXPECT_FALSE(bar->config.decorations);
  EXPECT_FALSE(bar->config.focused);
  EXPECT_TRUE(bar->config.transparent);
  EXPECT_TRUE(bar->config.always_on_top);
  EXPECT_TRUE(bar->config.skip_taskbar);
  EXPECT_TRUE(bar->visible);
  ASSERT_EQ(bar->config.url.kind, webshell::WebviewUrl::Kind::Data);
  const std::string expected_page =
      stop_bar_page(R"("Agent is operating your computer")", R"("Stop sharing")");
  // The page built with the default texts must match the data URL exactly, percent-encoding
  // included.
  EXPECT_EQ(bar->config.url.value, "data:text/html;charset=utf-8," + percent_encode(expected_page));

  EXPECT_EQ(*f.set_bar(false, 1), "null");
  EXPECT_FALSE(f.h().window_snapshot("cua-stop-bar")->visible);

  // Texts that could break out of the literal travel escaped; the window is not rebuilt.
  ASSERT_EQ(*f.set_bar(true, 2, "", "</script>\"\\\n"), "null");
  auto view = f.h().webview_snapshot("cua-stop-bar");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->scripts.back(), R"(window.__updateCuaBar && window.__updateCuaBar("\u003c/script\u003e\"\\\n", "");)");
  EXPECT_TRUE(f.h().window_snapshot("cua-stop-bar")->visible);
  // One create_window across all calls: later shows only re-text the existing bar.
  EXPECT_EQ(f.h().count("app.create_window", "cua-stop-bar"), 1u);
}

TEST(StopBar, NoPrimaryMonitorNoPositionAndBuildErrorsFail) {
  webshell::headless::Script script;
  Fixture f(script);
  ASSERT_TRUE(f.set_bar(true, 1).ok());
  // Without a primary monitor the window config carries no position.
  EXPECT_FALSE(f.h().window_snapshot("cua-stop-bar")->config.position);

  webshell::headless::Script failing;
  // A window creation error comes back unchanged as the command's error.
  failing.window_errors["cua-stop-bar"] = "cannot create window";
  Fixture g(failing);
  auto r = g.set_bar(true, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot create window");
}

}  // namespace
