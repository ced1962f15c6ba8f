// A real window (scripts/test runs ctest under Xvfb): after the setup hook `main` is frameless and
// shows no default context menu; the page's full-screen and theme commands take effect; answers reach
// the page as the bodies wrote them. Observed through xprop, xdotool, screenshots, the host's own
// answers and a page server the page reports to.
#include <gtest/gtest.h>

#include <vk/testing/child.hpp>
#include <vk/testing/desktop.hpp>
#include <vk/testing/page_server.hpp>
#include <vk/testing/steps.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vk::testing;

class ShellWindowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env_or("DISPLAY").empty()) GTEST_SKIP() << "no X display; scripts/test runs these under Xvfb";
    home_.emplace("vk-shellcmds-e2e");
    host_.emplace(env_or("VK_E2E_SHELL_HOST"));
    id_ = host_->wait_main_window();
    ASSERT_FALSE(id_.empty()) << "the host did not come up with its main window";
  }
  void TearDown() override {
    host_.reset();
    home_.reset();
  }

  static std::string main_window() { return vk::testing::visible_window("^Vorkel$"); }
  std::pair<int, int> origin() const { return vk::testing::window_origin(id_); }
  static std::string colour_at(const std::string& shot, int x, int y) {
    return vk::testing::screenshot(fs::path(env_or("VK_E2E_ARTIFACTS", "/tmp/vk-shellcmds-e2e")) / (shot + ".png"), x, y);
  }
  void invoke(const std::string& command, const json& args) {
    ASSERT_TRUE(host_->eval("window.__ZYR__.invoke('" + command + "'," + args.dump() + ");"));
  }
  // The set-up waited for the page: one call, then the wait for its effect.
  template <class F>
  bool invoke_until(const std::string& command, const json& args, F&& done) {
    invoke(command, args);
    return eventually(done);
  }
  json state() {
    host_->send({{"op", "state"}});
    auto s = host_->expect("state");
    return s ? *s : json();
  }
  std::string net_wm_state() const { return sh("xprop -id " + id_ + " _NET_WM_STATE"); }

  std::optional<vk::testing::XdgHome> home_;
  std::optional<DesktopHost> host_;
  std::string id_;
};

TEST_F(ShellWindowE2E, SetupLeavesMainFramelessWithoutTheDefaultContextMenu) {
  // Motif hints with "no decorations" (third field 0).
  const std::string hints = sh("xprop -id " + id_ + " _MOTIF_WM_HINTS");
  EXPECT_NE(hints.find("= 0x2, 0x0, 0x0"), std::string::npos) << hints;
  EXPECT_EQ(state()["decorated"], false);

  auto [x, y] = origin();
  const int cx = x + 300, cy = y + 300;
  // Where a menu opened at the pointer would be drawn.
  // Once the page has painted: a steady colour that is not the bare window's (#f6f5f4).
  std::string before, previous;
  ASSERT_TRUE(eventually(
      [&] {
        previous = std::exchange(before, colour_at("before-right-click", cx + 30, cy + 12));
        return before.size() == 7 && before == previous && before != "#f6f5f4";
      },
      20s))
      << before;
  const auto right_click = [&] {
    sh("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 3");
  };
  // No menu is nothing to wait for: the look is taken after a while.
  right_click();
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(colour_at("after-right-click", cx + 30, cy + 12), before) << "a context menu showed";
  sh("xdotool key Escape");

  // Control: with the menu allowed, the same click shows one, so the check above can see it.
  host_->send({{"op", "context_menu"}, {"on", true}});
  ASSERT_TRUE(host_->expect("context_menu"));
  right_click();
  EXPECT_TRUE(eventually([&] { return colour_at("menu-allowed", cx + 30, cy + 12) != before; }))
      << "the control showed no menu either";
  sh("xdotool key Escape");
}

TEST_F(ShellWindowE2E, FullscreenAndThemeFromThePage) {
  EXPECT_TRUE(invoke_until("window_fullscreen", {{"fullscreen", true}},
                           [&] { return net_wm_state().find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; }))
      << net_wm_state();
  EXPECT_EQ(state()["fullscreen"], true);
  EXPECT_TRUE(invoke_until("window_fullscreen", {{"fullscreen", false}},
                           [&] { return net_wm_state().find("_NET_WM_STATE_FULLSCREEN") == std::string::npos; }))
      << net_wm_state();

  EXPECT_TRUE(invoke_until("native_theme_set", {{"theme", "dark"}}, [&] { return state()["theme"] == "dark"; }));
  // Not a theme name: the system's (light here).
  EXPECT_TRUE(invoke_until("native_theme_set", {{"theme", "Dark"}}, [&] { return state()["theme"] == "light"; }));
  EXPECT_TRUE(invoke_until("native_theme_set", {{"theme", "dark"}}, [&] { return state()["theme"] == "dark"; }));
  EXPECT_TRUE(invoke_until("native_theme_set", {{"theme", "light"}}, [&] { return state()["theme"] == "light"; }));
}

TEST_F(ShellWindowE2E, AnswersReachThePageWithTheKeysInTheBodysOrder) {
  PageServer server;
  const auto raw = [&](const std::string& command) {
    EXPECT_TRUE(host_->eval(server.reporting(PageServer::raw_answer(command, command))));
    auto r = server.report(command);
    return r ? (*r)["v"] : json("no answer");
  };
  EXPECT_EQ(raw("close_behavior_get"),
            R"({"ok":true,"v":{"behavior":"minimize_to_tray","backgroundCloseConfirmed":false}})");
  host_->send({{"op", "boot"}, {"url", "http://127.0.0.1:9/"}, {"secret", "s"}});
  ASSERT_TRUE(host_->expect("boot"));
  EXPECT_EQ(raw("desktop_boot_ready"), R"({"ok":true,"v":{"url":"http://127.0.0.1:9/","injections":null,"secret":"s"}})");
}

}  // namespace
