// A headless app with a `main` window for the tray tests, plus helpers to read what it recorded.
#pragma once

#include <lib/testing/shell_fixture.hpp>
#include <tray_menu/main_window.hpp>

#include <vk/runtime.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tray_test {

// The labels the tray menu last applied.
inline vorkel::tray_menu::TrayMenuState::Applied applied(vorkel::tray_menu::TrayMenuState& state) {
  vk::MutexLock lock(state.mutex);
  return state.last_applied;
}

// The program's context (with or without `main`) on the in-memory shell, without the program's modules.
struct TestApp {
  std::optional<shelltest::Shell> shell;
  webshell::AppHandle app;
  webshell::headless::HeadlessApp& h() const { return webshell::headless::of(app); }

  explicit TestApp(webshell::headless::Script script = {}, bool with_main = true,
                   std::function<void(webshell::Context&)> context = {}) {
    shelltest::ShellOptions o;
    o.modules = false;
    o.script = std::move(script);
    o.with_main = with_main;
    o.context = std::move(context);
    shell.emplace(std::filesystem::path(), std::move(o));
    app = shell->app;
    EXPECT_TRUE(shell->started);
  }
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  // Makes `main`'s page listen to `event`, so emits show up as "webview.event" records.
  void listen(const std::string& event) const {
    auto answer = h().call_from("main", "plugin:event|listen", R"({"event":")" + event + R"(","handler":1})");
    ASSERT_TRUE(answer && answer->ok) << (answer ? answer->text : "no answer");
  }

  // The ops recorded for `target`, in order, restricted to those starting with `prefix`.
  std::vector<std::string> ops(const std::string& target, const std::string& prefix = "") const {
    std::vector<std::string> out;
    for (const auto& r : h().records()) {
      if (r.target == target && r.op.rfind(prefix, 0) == 0) out.push_back(r.detail.empty() ? r.op : r.op + " " + r.detail);
    }
    return out;
  }
  std::vector<std::string> events() const { return ops("main", "webview.event"); }

  void set_main(bool visible, bool minimized, bool focused) const {
    auto main = app->get_window("main");
    ASSERT_TRUE(main);
    (void)(visible ? main->show() : main->hide());
    if (minimized) (void)main->minimize();
    if (focused && !minimized) (void)main->set_focus();
    if (!focused && !minimized) {
      // There is no "blur" call: minimise and unminimise drops the focus.
      (void)main->minimize();
      (void)main->unminimize();
    }
    h().clear_records();
  }
};

}  // namespace tray_test
