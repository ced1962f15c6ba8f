/*
 * Tests the macOS permission commands and the app_restart command through an in-memory Shell
 * fixture. The permission tests call the commands by name with a JSON id. They also call the
 * coroutines directly with an injected PermissionPlatform, whose three callables stand for check,
 * request and open-settings. The restart tests put a FakeSidecar in the app's place as its
 * SidecarExit, which decides whether tasks look active and can hold an inspection open. Each test
 * then checks the answer, whether a restart was requested, the dialogs shown and the sidecar
 * shutdowns.
 */
#include <close_behavior/close_behavior.hpp>
#include <close_behavior/quit.hpp>
#include <macos_permissions/macos_permissions.hpp>

#include <lib/testing/shell_fixture.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <stdexcept>

namespace {

using namespace vorkel::macos_permissions;
using shelltest::Answer;
using shelltest::ScratchDir;
using shelltest::Shell;

TEST(MacosPermissions, AnswersOffMacos) {
  ScratchDir cfg;
  Shell shell(cfg.path());
  // Off macOS the check still succeeds, with an empty JSON array rather than an error.
  EXPECT_EQ(shell.call("macos_permissions_check"), (Answer{true, "[]"}));
  const Answer only{false, "macOS permissions are only supported on macOS"};
  struct Case {
    std::string id;
    Answer answer;
  };
  // Ids are matched exactly, so a change of case or a leading space gives the unknown-id error.
  // The message repeats the id as given, so " automation" yields two spaces after the colon and ""
  // yields nothing after it.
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
    // Builds a payload such as {"id":"accessibility"}, sent unchanged to both commands.
    const std::string payload = nlohmann::json{{"id", c.id}}.dump();
    EXPECT_EQ(shell.call("macos_permission_request", payload), c.answer) << c.id;
    EXPECT_EQ(shell.call("macos_permission_open_settings", payload), c.answer) << c.id;
  }
  // A number where a string is expected fails argument decoding; rfind(..., 0) == 0 checks only
  // that the text starts with that prefix.
  EXPECT_EQ(shell.call("macos_permission_request", R"({"id":3})").text.rfind("invalid args `id`", 0), 0u);
}

TEST(MacosPermissions, EntriesAndTaskFailures) {
  shelltest::start_runtime();
  // Counts only the request and open-settings callables; the check callable does not add to it.
  std::atomic<int> platform_calls{0};
  PermissionPlatform granted{
      [] {
        // The expected dump shows how each entry serializes: the kind as a camelCase id, then
        // status, canPrompt and requiresRestart from the third and fourth fields, in the order
        // given.
        return std::vector<MacosPermissionEntry>{
            {MacosPermissionKind::Accessibility, MacosPermissionStatus::Granted, false, false},
            {MacosPermissionKind::ScreenRecording, MacosPermissionStatus::NotDetermined, true, true}};
      },
      [&](MacosPermissionKind k) -> vk::Result<MacosPermissionEntry> {
        ++platform_calls;
        return MacosPermissionEntry{k, MacosPermissionStatus::Denied, false, true};
      },
      [&](MacosPermissionKind) -> vk::Result<void> {
        ++platform_calls;
        return {};
      },
  };
  EXPECT_EQ(vk::runtime::block_on(macos_permissions_check(granted)).value().dump(),
            R"([{"id":"accessibility","status":"granted","canPrompt":false,"requiresRestart":false},)"
            R"({"id":"screenRecording","status":"notDetermined","canPrompt":true,"requiresRestart":true}])");
  // The answer is the entry the platform returned for the kind parsed from "fullDiskAccess".
  EXPECT_EQ(vk::runtime::block_on(macos_permission_request(granted, "fullDiskAccess")).value().dump(),
            R"({"id":"fullDiskAccess","status":"denied","canPrompt":false,"requiresRestart":true})");
  // A successful open-settings call yields JSON null.
  EXPECT_EQ(vk::runtime::block_on(macos_permission_open_settings(granted, "notifications")).value().dump(), "null");
  // The id check comes first: nothing runs for an unknown id.
  EXPECT_EQ(vk::runtime::block_on(macos_permission_request(granted, "camera")).error(),
            "Unknown macOS permission id: camera");
  // Two calls: one request and one open-settings; the rejected "camera" request reached neither
  // callable.
  EXPECT_EQ(platform_calls.load(), 2);

  PermissionPlatform failing{
      []() -> std::vector<MacosPermissionEntry> { throw std::runtime_error("task panicked"); },
      [](MacosPermissionKind) -> vk::Result<MacosPermissionEntry> { throw std::runtime_error("task panicked"); },
      [](MacosPermissionKind) -> vk::Result<void> { throw std::runtime_error("task panicked"); },
  };
  // Exceptions thrown by the platform come back as errors, each with its command's own prefix
  // followed by the exception's message.
  EXPECT_EQ(vk::runtime::block_on(macos_permissions_check(failing)).error(),
            "Failed to check macOS permissions: task panicked");
  EXPECT_EQ(vk::runtime::block_on(macos_permission_request(failing, "automation")).error(),
            "Failed to request macOS permission: task panicked");
  EXPECT_EQ(vk::runtime::block_on(macos_permission_open_settings(failing, "automation")).error(),
            "Failed to open System Settings: task panicked");
}

// What leaving sees of the sidecar: whether tasks are active; an inspection waits while `hold` is set.
struct FakeSidecar {
  bool active = false;
  // While set, the inspection polls every 2 ms instead of returning, which keeps a restart parked
  // at its inspection.
  std::atomic<bool> hold{false};
  std::atomic<int> inspections{0};
  std::atomic<int> shutdowns{0};
};

// Installs a SidecarExit whose inspection reports fake->active as the active-tasks answer and
// whose shutdown only counts. Both lambdas hold the shared_ptr, so the fake outlives the test's
// own handle.
void use_fake_sidecar(const Shell& shell, const std::shared_ptr<FakeSidecar>& fake) {
  shell.app->manage(std::make_shared<vorkel::close_behavior::SidecarExit>(vorkel::close_behavior::SidecarExit{
      [fake]() -> vk::runtime::Task<vorkel::sidecar::QuitInspection> {
        ++fake->inspections;
        while (fake->hold.load()) co_await vk::runtime::sleep_for(std::chrono::milliseconds(2));
        co_return vorkel::sidecar::QuitInspection{std::nullopt, fake->active, false};
      },
      [fake]() -> vk::runtime::Task<void> {
        ++fake->shutdowns;
        co_return;
      }}));
}

// How long a call is watched for an answer that must never come: the restart path answers within
// moments of asking for the restart when it answers at all.
constexpr std::chrono::seconds kNoAnswerWatch{1};

// app_restart runs the program's restart path: a restart that goes ahead never answers (the process
// is replaced); every way the path returns without restarting answers null.
TEST(AppRestart, AnswersNullOnlyWhenItDoesNotRestart) {
  struct Case {
    const char* name;
    bool active_tasks;
    std::deque<bool> dialog_answers;
    const char* claimed_flag;  // a flag already set before the call, or null
    // Whether the restart is expected to go ahead, which also decides how long the call is
    // watched.
    bool restarts;
    // How many message dialogs the call is expected to show.
    std::size_t dialogs;
  };
  // Only active tasks bring up the question. A flag already set ends the call with null before any
  // dialog or inspection result can restart.
  const Case cases[] = {
      {"no tasks: no question", false, {}, nullptr, true, 0},
      {"active tasks, confirmed", true, {true}, nullptr, true, 1},
      {"active tasks, declined", true, {false}, nullptr, false, 1},
      {"a quit is already asking", false, {}, "quit_in_progress", false, 0},
      {"the exit is already approved", false, {}, "exit_approved", false, 0},
  };
  for (const Case& c : cases) {
    ScratchDir cfg;
    shelltest::ShellOptions opts;
    // The scripted answers the fixture gives to message dialogs, in order.
    opts.script.message_answers = c.dialog_answers;
    Shell shell(cfg.path(), opts);
    ASSERT_TRUE(shell.started) << c.name;
    auto sidecar = std::make_shared<FakeSidecar>();
    sidecar->active = c.active_tasks;
    use_fake_sidecar(shell, sidecar);
    auto flags = shell.app->state<vorkel::close_behavior::CloseBehaviorState>();
    // Sets whichever flag the case names, as if another quit or exit had claimed it first.
    if (c.claimed_flag) (std::string(c.claimed_flag) == "exit_approved" ? flags->exit_approved : flags->quit_in_progress) = true;

    // Expected restarts are watched for only kNoAnswerWatch, since no answer should come; other
    // cases get 5 s so that a slow null still arrives.
    const auto answer =
        shell.h().call_from("main", "app_restart", "{}", c.restarts ? kNoAnswerWatch : std::chrono::seconds(5));
    if (c.restarts) {
      shell.h().join();  // the in-memory loop ends where a real one would start the program again
      // An empty result means nothing was answered within the watch.
      EXPECT_FALSE(answer) << c.name << ": answered " << answer->text;
      EXPECT_EQ(sidecar->shutdowns, 1) << c.name;
    } else {
      EXPECT_EQ(answer, (Answer{true, "null"})) << c.name;
      EXPECT_EQ(sidecar->shutdowns, 0) << c.name;
    }
    EXPECT_EQ(shell.h().restart_requested(), c.restarts) << c.name;
    EXPECT_EQ(shell.h().count("dialog.message"), c.dialogs) << c.name;
  }
}

TEST(AppRestart, AnswersNullWhileARestartIsUnderWay) {
  ScratchDir cfg;
  Shell shell(cfg.path());
  ASSERT_TRUE(shell.started);
  auto sidecar = std::make_shared<FakeSidecar>();
  // Set before installing, so the restart spawned below stops inside its inspection and is still
  // under way when app_restart is called.
  sidecar->hold = true;
  use_fake_sidecar(shell, sidecar);
  // The tray's restart, held at its inspection.
  vk::runtime::spawn(vorkel::close_behavior::restart_app(shell.app));
  // Waits until that restart has actually reached its inspection.
  ASSERT_TRUE(vk::testing::eventually([&] { return sidecar->inspections == 1; }));

  // The second request answers null at once and requests no restart of its own.
  EXPECT_EQ(shell.call("app_restart"), shelltest::kNull);
  EXPECT_FALSE(shell.h().restart_requested());
  sidecar->hold = false;
  shell.h().join();  // the first restart goes ahead
  EXPECT_TRUE(shell.h().restart_requested());
  // Still one inspection: the app_restart call did not inspect the sidecar.
  EXPECT_EQ(sidecar->inspections, 1);
  EXPECT_EQ(sidecar->shutdowns, 1);
}

}  // namespace
