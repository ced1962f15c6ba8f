// The five commands through the program's dispatcher and setup hook, on a headless app.
#include <lib/updater_env.hpp>
#include <updater/flow.hpp>

#include <close_behavior/close_behavior.hpp>

#include <lib/testing/shell_fixture.hpp>

#include <gtest/gtest.h>

namespace {

using shelltest::ScratchDir;
using shelltest::Shell;
using shelltest::ShellOptions;

ShellOptions with_updater() {
  ShellOptions o;
  o.steps.manage_updater = [](const webshell::AppHandle& app) { app->manage(vorkel::lib::new_updater_state(app)); };
  return o;
}

TEST(UpdaterCommands, AnswerThroughTheDispatcher) {
  ScratchDir config;
  shelltest::write_file(config.path() / "update-channel.txt", "nightly\n");
  Shell shell(config.path(), with_updater());
  ASSERT_TRUE(shell.started);
  shell.listen("zyr://updates-channel-changed");

  struct Case {
    std::string command;
    std::string args;
    webshell::headless::Answer answer;
  };
  const std::vector<Case> cases = {
      {"updates_status", "{}", {true, R"({"phase":"idle"})"}},
      {"updates_cancel", "{}", {true, "null"}},
      {"updates_channel_get", "{}", {true, R"({"channel":"nightly","packagedChannel":"stable","changing":false})"}},
      {"updates_channel_set", R"({"channel":"Stable"})",
       {true, R"({"kind":"failed","state":{"channel":"nightly","packagedChannel":"stable","changing":false,"error":"channel"},"reason":"format"})"}},
      {"updates_channel_set", R"({"channel":"nightly"})",
       {true, R"({"kind":"unchanged","state":{"channel":"nightly","packagedChannel":"stable","changing":false}})"}},
      {"updates_status", "{}", {true, R"({"phase":"idle"})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell.call(c.command, c.args), c.answer) << c.command << " " << c.args;
  EXPECT_EQ(shelltest::read_file(config.path() / "update-channel.txt"), "nightly\n");
  EXPECT_TRUE(shell.events_in_main().empty());
  // A missing or non-text channel is refused before the body runs.
  EXPECT_FALSE(shell.call("updates_channel_set", R"({"channel":1})").ok);
}

TEST(UpdaterCommands, WithoutTheStateTheyFail) {
  ScratchDir config;
  Shell shell(config.path());  // the setup hook registers no UpdaterState
  ASSERT_TRUE(shell.started);
  for (const char* command : {"updates_open", "updates_status", "updates_cancel", "updates_channel_get"}) {
    EXPECT_EQ(shell.call(command), (webshell::headless::Answer{false, "state UpdaterState is not managed"})) << command;
  }
  EXPECT_EQ(shell.call("updates_channel_set", R"({"channel":"nightly"})"),
            (webshell::headless::Answer{false, "state UpdaterState is not managed"}));
}

// What the updater asks of the program reaches the app, its close policy and its sidecar.
TEST(UpdaterCommands, EnvironmentOnTheApp) {
  ScratchDir config;
  Shell shell(config.path(), with_updater());
  ASSERT_TRUE(shell.started);
  shell.listen("zyr://updates-presentation");
  auto state = shell.app->state<vorkel::updater::UpdaterState>();
  const auto& env = *state->env;
  EXPECT_EQ(env.package_version, "1.0.8");
  EXPECT_TRUE(env.pubkey.has_value());  // the configured key
  EXPECT_FALSE(env.build_updater);      // this app carries no updater plug-in

  vk::runtime::block_on(vorkel::updater::emit_update_presentation(state, vorkel::updater::status_checking()));
  EXPECT_EQ(shell.events_in_main(), std::vector<std::string>{R"(zyr://updates-presentation {"phase":"checking"})"});

  auto close = shell.app->state<vorkel::close_behavior::CloseBehaviorState>();
  EXPECT_FALSE(close->exit_approved.load());
  env.approve_exit();
  EXPECT_TRUE(close->exit_approved.load());

  // A sidecar that never started: both requests return at once.
  vk::runtime::block_on(env.sidecar_tasks("lock"));
  vk::runtime::block_on(env.sidecar_shutdown());
}

}  // namespace
