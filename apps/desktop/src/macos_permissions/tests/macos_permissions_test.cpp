#include <macos_permissions/macos_permissions.hpp>

#include "shell_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace {

namespace mp = vorkel::macos_permissions;
using shelltest::Answer;
using shelltest::ScratchDir;
using shelltest::Shell;

TEST(MacosPermissions, AnswersOffMacos) {
  ScratchDir cfg;
  Shell shell(cfg.path());
  EXPECT_EQ(shell.call("macos_permissions_check"), (Answer{true, "[]"}));
  const Answer only{false, "macOS permissions are only supported on macOS"};
  struct Case {
    std::string id;
    Answer answer;
  };
  const Case cases[] = {
      {"accessibility", only},
      {"screenRecording", only},
      {"fullDiskAccess", only},
      {"automation", only},
      {"notifications", only},
      {"Accessibility", {false, "Unknown macOS permission id: Accessibility"}},
      {"screenrecording", {false, "Unknown macOS permission id: screenrecording"}},
      {" automation", {false, "Unknown macOS permission id:  automation"}},
      {"", {false, "Unknown macOS permission id: "}},
  };
  for (const Case& c : cases) {
    const std::string payload = nlohmann::json{{"id", c.id}}.dump();
    EXPECT_EQ(shell.call("macos_permission_request", payload), c.answer) << c.id;
    EXPECT_EQ(shell.call("macos_permission_open_settings", payload), c.answer) << c.id;
  }
  EXPECT_EQ(shell.call("macos_permission_request", R"({"id":3})").text.rfind("invalid args `id`", 0), 0u);
}

TEST(MacosPermissions, EntriesAndTaskFailures) {
  shelltest::start_runtime();
  std::atomic<int> platform_calls{0};
  mp::PermissionPlatform granted{
      [] {
        return std::vector<mp::MacosPermissionEntry>{
            {mp::MacosPermissionKind::Accessibility, mp::MacosPermissionStatus::Granted, false, false},
            {mp::MacosPermissionKind::ScreenRecording, mp::MacosPermissionStatus::NotDetermined, true, true}};
      },
      [&](mp::MacosPermissionKind k) -> vk::Result<mp::MacosPermissionEntry> {
        ++platform_calls;
        return mp::MacosPermissionEntry{k, mp::MacosPermissionStatus::Denied, false, true};
      },
      [&](mp::MacosPermissionKind) -> vk::Result<void> {
        ++platform_calls;
        return {};
      },
  };
  EXPECT_EQ(vk::runtime::block_on(mp::macos_permissions_check(granted)).value(),
            R"([{"id":"accessibility","status":"granted","canPrompt":false,"requiresRestart":false},)"
            R"({"id":"screenRecording","status":"notDetermined","canPrompt":true,"requiresRestart":true}])");
  EXPECT_EQ(vk::runtime::block_on(mp::macos_permission_request(granted, "fullDiskAccess")).value(),
            R"({"id":"fullDiskAccess","status":"denied","canPrompt":false,"requiresRestart":true})");
  EXPECT_EQ(vk::runtime::block_on(mp::macos_permission_open_settings(granted, "notifications")).value(), "null");
  // The id check comes first: nothing runs for an unknown id.
  EXPECT_EQ(vk::runtime::block_on(mp::macos_permission_request(granted, "camera")).error(),
            "Unknown macOS permission id: camera");
  EXPECT_EQ(platform_calls.load(), 2);

  mp::PermissionPlatform failing{
      []() -> std::vector<mp::MacosPermissionEntry> { throw std::runtime_error("task panicked"); },
      [](mp::MacosPermissionKind) -> vk::Result<mp::MacosPermissionEntry> { throw std::runtime_error("task panicked"); },
      [](mp::MacosPermissionKind) -> vk::Result<void> { throw std::runtime_error("task panicked"); },
  };
  EXPECT_EQ(vk::runtime::block_on(mp::macos_permissions_check(failing)).error(),
            "Failed to check macOS permissions: task panicked");
  EXPECT_EQ(vk::runtime::block_on(mp::macos_permission_request(failing, "automation")).error(),
            "Failed to request macOS permission: task panicked");
  EXPECT_EQ(vk::runtime::block_on(mp::macos_permission_open_settings(failing, "automation")).error(),
            "Failed to open System Settings: task panicked");
}

TEST(AppRestart, GoesThroughTheRestartPath) {
  ScratchDir cfg;
  {
    // The program's path restarts (a real restart never answers; the in-memory loop just ends).
    Shell shell(cfg.path());
    (void)shell.h().call_from("main", "app_restart", "{}", std::chrono::milliseconds(500));
    shell.h().join();
    EXPECT_TRUE(shell.h().restart_requested());
  }
  // A path that declines (a quit already running, say) lets the command answer null.
  auto ran = std::make_shared<std::atomic<int>>(0);
  shelltest::ShellOptions opts;
  opts.edit_commands = [ran](vorkel::lib::CommandBodies& c) {
    c.set("app_restart", [ran](webshell::AppHandle app, vorkel::lib::Args) {
      return mp::app_restart(app, [ran](webshell::AppHandle) -> vk::runtime::Task<void> {
        ++*ran;
        co_return;
      });
    });
  };
  Shell shell(cfg.path(), opts);
  EXPECT_EQ(shell.call("app_restart"), (Answer{true, "null"}));
  EXPECT_EQ(ran->load(), 1);
  EXPECT_FALSE(shell.h().restart_requested());
}

}  // namespace
