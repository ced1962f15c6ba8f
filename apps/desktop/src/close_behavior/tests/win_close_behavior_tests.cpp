// Saving close-behavior.json on Windows (under wine) while another program holds it open: replaced
// when the holder lets it be deleted; otherwise the command fails, and memory, file and pages keep
// the value in force.
#include <close_behavior/close_behavior.hpp>
#include <close_behavior/close_prompt.hpp>

#include <vk/testing/runtime_env.hpp>
#include <vk/testing/steps.hpp>
#include <vk/win32_handle.hpp>
#include <lib/testing/shell_fixture.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vorkel::close_behavior;
using vk::runtime::Task;

// One runtime is shared by the test below, and block_on runs the commands on it.
const auto* const kRuntime = vk::testing::run_time_for_all_tests({2, 2});

// The program's context on the in-memory shell with the state loaded from `file`.
class App {
 public:
  explicit App(const vorkel::settings::SettingsFile& file) {
    shelltest::ShellOptions o;
    o.modules = false;
    // The state is loaded from the given file, so every row starts as quit with the flag false.
    o.extra = [file](webshell::Builder& b) { b.manage(load_close_behavior(file)); };
    shell_.emplace(std::filesystem::path(), std::move(o));
    app = shell_->app;
    EXPECT_TRUE(shell_->started);
    // Main listens for change events so that a successful save's emit is recorded.
    auto a = h().call_from("main", "plugin:event|listen", R"({"event":"zyr://close-behavior-changed","handler":1})");
    EXPECT_TRUE(a && a->ok);
    // The setup records are cleared so that events() holds only what the command sent.
    h().clear_records();
  }
  webshell::headless::HeadlessApp& h() const { return webshell::headless::of(app); }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& r : h().records()) {
      if (r.op == "webview.event") out.push_back(r.detail);
    }
    return out;
  }

  std::optional<shelltest::Shell> shell_;
  webshell::AppHandle app;
};

// Each command is run against each holder in its own scratch folder.
TEST(WindowsCloseBehaviorSave, HeldFileIsReplacedOrTheOldValueStaysInForce) {
  const std::string before_text = snapshot_file_text({CloseBehavior::Quit, false});
  const struct Command {
    const char* name;
    std::function<Task<vk::Result<vk::json::Reply>>(webshell::AppHandle)> run;
    CloseBehaviorSnapshot after;
  } commands[] = {
      {"close_behavior_set ask", [](webshell::AppHandle a) { return close_behavior_set(std::move(a), CloseBehavior::Ask); },
       {CloseBehavior::Ask, false}},
      {"close_prompt_respond minimize, remembered and confirmed",
       [](webshell::AppHandle a) { return close_prompt_respond(std::move(a), ClosePromptDecision::Minimize, true, true); },
       {CloseBehavior::MinimizeToTray, true}},
  };
  const struct Holder {
    const char* name;
    // This is the share mode the holder opens with, and only the holder that allows deletion lets
    // the save go through.
    DWORD share;
    bool saved;
  } holders[] = {
      {"a reader that lets it be deleted", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"a reader that does not", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
  };
  for (const auto& command : commands) {
    for (const auto& holder : holders) {
      SCOPED_TRACE(std::string(command.name) + ", held by " + holder.name);
      vk::testing::ScratchDir dir;
      const vorkel::settings::SettingsFile file{dir.path() / "close-behavior.json", false};
      vk::testing::write_file(file.path, before_text);
      App app(file);
      // The file is opened read-only on the existing path with the holder's share mode, and the
      // handle is kept for the rest of the iteration while the command runs.
      const vk::win32::Handle held(::CreateFileW(file.path.c_str(), GENERIC_READ, holder.share, nullptr, OPEN_EXISTING,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(held);

      const auto answer = vk::runtime::block_on(command.run(app.app));
      // Reads the value in force after the command, whether it succeeded or not.
      const CloseBehaviorSnapshot now = vk::runtime::block_on(close_behavior_snapshot(*app.app->state<CloseBehaviorState>()));
      if (holder.saved) {
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(now, command.after);
        EXPECT_EQ(vk::testing::read_file(file.path), snapshot_file_text(command.after));
        // A successful save sends exactly one event carrying the new snapshot's JSON.
        EXPECT_EQ(app.events(), std::vector<std::string>{"zyr://close-behavior-changed " + snapshot_json(command.after)});
      } else {
        ASSERT_FALSE(answer.ok());
        EXPECT_FALSE(answer.error().empty());
        EXPECT_EQ(now, (CloseBehaviorSnapshot{CloseBehavior::Quit, false}));
        // The old file text is still on disk, unchanged.
        EXPECT_EQ(vk::testing::read_file(file.path), before_text);
        EXPECT_TRUE(app.events().empty());
        // The window stays as it was: the decision is not carried out when it could not be stored.
        app.h().drain();
        EXPECT_TRUE(app.h().window_snapshot("main")->visible);
      }
    }
  }
}

}  // namespace
