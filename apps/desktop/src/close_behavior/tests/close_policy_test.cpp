// Close requests, the close prompt, quit and restart on the in-memory shell, with scripted dialog
// answers and a fake sidecar.
#include <close_behavior/close_behavior.hpp>
#include <close_behavior/close_prompt.hpp>
#include <close_behavior/quit.hpp>

#include <system/system.hpp>

#include <lib/testing/shell_fixture.hpp>

#include <gtest/gtest.h>

#include <vk/testing/runtime_env.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

// Cases name only what differs from a default world.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vorkel::close_behavior;
using namespace std::chrono_literals;
using vorkel::sidecar::QuitInspection;
using vk::runtime::Task;

// One runtime is shared by every test in this file, and the block_on and spawn calls below run
// their tasks on it.
const auto* const kRuntime = vk::testing::run_time_for_all_tests({4, 4});

// The fake is held by shared pointer by both the Policy and the SidecarExit callbacks, so the
// counters can be read from the test thread while tasks update them.
struct FakeSidecar {
  QuitInspection answer;
  std::atomic<int> inspections = 0;
  std::atomic<int> shutdowns = 0;
  std::atomic<bool> hold{false};  // while set, an inspection waits (a dialog sequence in progress)
};

// Cases set only the fields that differ from these defaults: minimize to tray, not confirmed, not
// booted, not onboarding, exit not approved, no stored locale, a default inspection and no
// scripted answers.
struct World {
  CloseBehavior behavior = CloseBehavior::MinimizeToTray;
  bool confirmed = false;
  bool booted = false;
  bool onboarding = false;
  bool exit_approved = false;
  std::optional<std::string> locale;
  QuitInspection inspection;
  // These are scripted replies to native message dialogs, used in order. True chooses the first of
  // the two buttons named in a dialog record and false the second; for example true on kAsk hides
  // the window and false quits.
  std::deque<bool> answers;
};

// The flag is set only after the wrapped task finishes, so a task that never returns leaves it
// false for the polling thread.
Task<void> marking_return(Task<void> task, std::shared_ptr<std::atomic<bool>> returned) {
  co_await std::move(task);
  *returned = true;
}

class Policy {
 public:
  explicit Policy(const World& s) {
    static int n = 0;
    // A static counter plus the process id gives every Policy its own folder, so the rows of one
    // table never see each other's file.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("close_policy_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::create_directories(dir_);
    sidecar_->answer = s.inspection;

    shelltest::ShellOptions o;
    o.modules = false;
    o.script.message_answers = s.answers;
    auto fake = sidecar_;
    const auto file = vorkel::settings::SettingsFile{dir_ / "close-behavior.json", false};
    // The World is captured by reference, so it must outlive any call of this builder hook.
    o.extra = [&s, fake, file](webshell::Builder& b) {
      auto state = load_close_behavior(file);
      // The loaded state is overwritten with the World's values, so each case starts from its own
      // behaviour whatever the file holds.
      state->snapshot = {s.behavior, s.confirmed};
      state->exit_approved = s.exit_approved;
      b.manage(state);
      auto sys = std::make_shared<vorkel::system::SystemState>(vorkel::settings::SettingsFile{}, s.locale);
      vk::runtime::block_on(sys->set_onboarding_active(s.onboarding));
      if (s.booted) vk::runtime::block_on(sys->set_boot_ready());
      b.manage(sys);
      b.manage(std::make_shared<SidecarExit>(SidecarExit{
          [fake]() -> Task<QuitInspection> {
            ++fake->inspections;
            while (fake->hold.load()) co_await vk::runtime::sleep_for(2ms);
            co_return fake->answer;
          },
          [fake]() -> Task<void> {
            ++fake->shutdowns;
            co_return;
          }}));
    };
    shell_.emplace(std::filesystem::path(), std::move(o));
    app = shell_->app;
    EXPECT_TRUE(shell_->started);
    // Main subscribes to both events as handler 1, so emits are recorded as webview.event entries.
    for (const char* event : {"zyr://close-prompt", "zyr://close-behavior-changed"}) {
      auto a = h().call_from("main", "plugin:event|listen", std::string(R"({"event":")") + event + R"(","handler":1})");
      EXPECT_TRUE(a && a->ok);
    }
    // The records from setup, including the listen calls, are cleared so that dialogs() and
    // events() hold only what the case caused.
    h().clear_records();
  }
  ~Policy() {
    // The shell is dropped before its folder is removed.
    shell_.reset();
    std::filesystem::remove_all(dir_);
  }

  webshell::headless::HeadlessApp& h() const { return webshell::headless::of(app); }
  CloseBehaviorState& state() const { return *app->state<CloseBehaviorState>(); }
  FakeSidecar& sidecar() const { return *sidecar_; }

  void close() const { vk::runtime::block_on(close_request(app)); }
  void quit() const { vk::runtime::block_on(quit_app(app)); }
  // Runs restart_app until it returns or asks the shell to restart; answers whether it returned (a
  // restart that goes ahead never does).
  bool restart() const {
    auto returned = std::make_shared<std::atomic<bool>>(false);
    vk::runtime::spawn(marking_return(restart_app(app), returned));
    // The wait is capped at 10000 polls of 1ms, about ten seconds, and it ends early once the task
    // returns or the shell records a restart request.
    for (int i = 0; i < 10000 && !*returned && !h().restart_requested(); ++i) std::this_thread::sleep_for(1ms);
    return *returned;
  }

  std::vector<std::string> dialogs() const { return details("dialog.message"); }
  std::vector<std::string> events() const { return details("webview.event"); }
  bool main_visible() const { return h().window_snapshot("main")->visible; }
  // Returns nullopt when the file is absent, otherwise its whole contents.
  std::optional<std::string> file() const {
    std::ifstream in(dir_ / "close-behavior.json");
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The code the program asked to exit with; waits up to `wait` for a quit running in another task.
  std::optional<int> exit_code(std::chrono::milliseconds wait = 0ms) const {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (true) {
      const auto asked = details("app.exit");
      // The detail of the first app.exit record is parsed as the exit code.
      if (!asked.empty()) return std::stoi(asked.front());
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
  }

  webshell::AppHandle app;

 private:
  // Filters the headless records by operation name, keeping their order.
  std::vector<std::string> details(const std::string& op) const {
    std::vector<std::string> out;
    for (const auto& r : h().records()) {
      if (r.op == op) out.push_back(r.detail);
    }
    return out;
  }
  std::filesystem::path dir_;
  std::shared_ptr<FakeSidecar> sidecar_ = std::make_shared<FakeSidecar>();
  std::optional<shelltest::Shell> shell_;
};

// Dialog records read title, message, kind, first button and second button, separated by bars.
const std::string kFirstNotice =
    "Vorkel is still running in the tray|Running tasks continue in the background. You can reopen the window from "
    "the system tray, or change this behavior in Settings \u2192 General.|info|Minimize to tray|Cancel";
const std::string kAsk =
    "Close Vorkel?|Choose whether to minimize to the system tray to keep tasks running, or quit the "
    "application.|info|Minimize to tray|Quit Vorkel";
const std::string kQuitActive =
    "Quit Vorkel?|Active tasks are still running and will be interrupted if you quit. Quit anyway?|warning|Quit|Cancel";
const std::string kQuitScheduled =
    "Quit Vorkel?|Scheduled tasks will not run while the application is closed. Quit anyway?|warning|Quit|Cancel";
const std::string kQuitBoth =
    "Quit Vorkel?|Active tasks are running and scheduled tasks are armed. Quit anyway?|warning|Quit|Cancel";
const std::string kRestart =
    "Restart Vorkel?|Active tasks are still running and will be interrupted if you restart. Restart anyway?|warning|"
    "Restart|Cancel";

// This is what confirming the first notice writes: the behaviour is unchanged and the flag is now
// true.
const std::string kConfirmedFile = "{\n  \"behavior\": \"minimize_to_tray\",\n  \"backgroundCloseConfirmed\": true\n}\n";

TEST(ClosePolicy, CloseRequestScenarios) {
  // Going by the dialog each one yields, the second field selects the active-tasks question and
  // the third the scheduled one.
  const QuitInspection none{}, active{std::nullopt, true, false};
  const struct {
    const char* name;
    World setup;
    std::vector<std::string> dialogs;
    std::vector<std::string> events;
    bool main_visible;
    std::optional<int> exit;
    bool prompt_open;
    std::optional<std::string> file;
  } cases[] = {
      {"minimize, confirmed: hidden silently", {.behavior = CloseBehavior::MinimizeToTray, .confirmed = true}, {}, {}, false, {}, false, {}},
      {"minimize, first notice in the front-end", {.behavior = CloseBehavior::MinimizeToTray, .booted = true},
       {}, {R"(zyr://close-prompt {"mode":"first_notice"})"}, true, {}, true, {}},
      {"minimize, native first notice confirmed", {.behavior = CloseBehavior::MinimizeToTray, .answers = {true}},
       {kFirstNotice}, {}, false, {}, false, kConfirmedFile},
      {"minimize, native first notice cancelled", {.behavior = CloseBehavior::MinimizeToTray, .answers = {false}},
       {kFirstNotice}, {}, true, {}, false, {}},
      {"ask in the front-end", {.behavior = CloseBehavior::Ask, .booted = true}, {}, {R"(zyr://close-prompt {"mode":"ask"})"}, true, {}, true, {}},
      {"ask natively, minimize", {.behavior = CloseBehavior::Ask, .answers = {true}}, {kAsk}, {}, false, {}, false, {}},
      {"ask natively, quit without tasks", {.behavior = CloseBehavior::Ask, .answers = {false}},
       {kAsk}, {}, true, 0, false, {}},
      {"ask natively, quit, tasks, cancelled", {.behavior = CloseBehavior::Ask, .inspection = active, .answers = {false, false}},
       {kAsk, kQuitActive}, {}, true, {}, false, {}},
      {"quit behaviour", {.behavior = CloseBehavior::Quit, .booted = true}, {}, {}, true, 0, false, {}},
      {"onboarding quits instead of hiding", {.behavior = CloseBehavior::MinimizeToTray, .confirmed = true, .booted = true, .onboarding = true}, {}, {}, true, 0, false, {}},
      {"approved exit exits at once", {.behavior = CloseBehavior::Ask, .booted = true, .exit_approved = true, .inspection = active}, {}, {}, true, 0, false, {}},
      {"native dialog in the stored language", {.behavior = CloseBehavior::Ask, .locale = "de-DE", .answers = {true}},
       {"Vorkel schließen?|Möchten Sie das Fenster in den Infobereich minimieren oder die Anwendung beenden?|info|"
        "In Infobereich minimieren|Beenden"},
       {}, false, {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh Policy, and so a fresh shell, folder and fake sidecar.
    Policy p(c.setup);
    // Trace of the row "ask natively, quit, tasks, cancelled": the first false chooses Quit in
    // kAsk. The active inspection then brings kQuitActive, where the second false chooses Cancel,
    // so nothing exits and main stays visible.
    p.close();
    EXPECT_EQ(p.dialogs(), c.dialogs);
    EXPECT_EQ(p.events(), c.events);
    EXPECT_EQ(p.main_visible(), c.main_visible);
    EXPECT_EQ(p.exit_code(), c.exit);
    EXPECT_EQ(p.state().prompt_open.load(), c.prompt_open);
    EXPECT_EQ(p.file(), c.file);
    if (c.exit) {
      // Every case that exits expects exactly one sidecar shutdown before the exit.
      EXPECT_EQ(p.sidecar().shutdowns, 1);
    }
  }
}

TEST(ClosePolicy, SecondCloseWhilePromptIsOpenOnlyShowsMain) {
  Policy p({.behavior = CloseBehavior::Ask, .booted = true});
  p.close();
  (void)p.app->get_window("main")->hide();
  p.close();
  // The prompt is still open, so the second close sends no new prompt event.
  EXPECT_EQ(p.events().size(), 1u);
  EXPECT_TRUE(p.main_visible());
  // A new page load in main frees the close button again.
  main_page_committed(p.app);
  p.close();
  EXPECT_EQ(p.events().size(), 2u);
}

TEST(ClosePolicy, RespondScenarios) {
  const struct {
    const char* name;
    World setup;
    ClosePromptDecision decision;
    bool remember, mark;
    std::vector<std::string> events;
    bool main_visible;
    std::optional<int> exit;
    bool file_written;
  } cases[] = {
      {"cancel, remember: nothing stored", {.behavior = CloseBehavior::Ask, .confirmed = true}, ClosePromptDecision::Cancel, true, false, {}, true, {}, false},
      {"quit remembered", {.behavior = CloseBehavior::Ask}, ClosePromptDecision::Quit, true, false,
       {R"(zyr://close-behavior-changed {"behavior":"quit","backgroundCloseConfirmed":false})"}, true, 0, true},
      {"minimize, acknowledge the notice", {.behavior = CloseBehavior::MinimizeToTray}, ClosePromptDecision::Minimize, false, true,
       {R"(zyr://close-behavior-changed {"behavior":"minimize_to_tray","backgroundCloseConfirmed":true})"}, false, {}, true},
      {"nothing to change still acts", {.behavior = CloseBehavior::MinimizeToTray, .confirmed = true}, ClosePromptDecision::Minimize, true, true,
       {}, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p(c.setup);
    // The prompt is marked open by hand, as a close would leave it, and every respond must clear
    // it.
    p.state().prompt_open = true;
    auto r = vk::runtime::block_on(close_prompt_respond(p.app, c.decision, c.remember, c.mark));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->dump(), "null");
    EXPECT_FALSE(p.state().prompt_open.load());
    EXPECT_EQ(p.events(), c.events);
    // The exit may happen in another task, so the test waits up to two seconds only when one is
    // expected.
    EXPECT_EQ(p.exit_code(c.exit ? 2000ms : 0ms), c.exit);
    if (!c.exit) {
      // Visibility is checked only when nothing exited.
      EXPECT_EQ(p.main_visible(), c.main_visible);
    }
    EXPECT_EQ(p.file().has_value(), c.file_written);
  }
}

TEST(ClosePolicy, RespondSaveFailureFailsBeforeActing) {
  Policy p({.behavior = CloseBehavior::Ask});
  auto state = p.app->state<CloseBehaviorState>();
  // A folder where the file should be makes the write fail.
  std::filesystem::create_directories(state->file.path / "blocker");
  auto r = vk::runtime::block_on(close_prompt_respond(p.app, ClosePromptDecision::Minimize, true, true));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(p.events().empty());
  EXPECT_TRUE(p.main_visible());
  // The snapshot in memory keeps its old value, and the window is not hidden, because the save
  // comes before the action.
  EXPECT_EQ(state->snapshot, (CloseBehaviorSnapshot{CloseBehavior::Ask, false}));
}

TEST(QuitRestart, Scenarios) {
  const QuitInspection none{}, active{std::nullopt, true, false}, scheduled{std::nullopt, false, true},
      both{std::nullopt, true, true}, silent{"timed out", true, false};
  enum class Do { Quit, Restart };
  const struct {
    const char* name;
    Do what;
    World setup;
    std::vector<std::string> dialogs;
    int inspections;
    bool leaves;  // exit 0 or restart, after one shutdown
  } cases[] = {
      {"quit, no tasks", Do::Quit, {.inspection = none}, {}, 1, true},
      {"quit, active, confirmed", Do::Quit, {.inspection = active, .answers = {true}}, {kQuitActive}, 1, true},
      {"quit, scheduled, cancelled", Do::Quit, {.inspection = scheduled, .answers = {false}}, {kQuitScheduled}, 1, false},
      {"quit, both", Do::Quit, {.inspection = both, .answers = {true}}, {kQuitBoth}, 1, true},
      {"quit, silent sidecar counts as active", Do::Quit, {.inspection = silent, .answers = {false}}, {kQuitActive}, 1, false},
      {"quit after an approved exit", Do::Quit, {.exit_approved = true, .inspection = both}, {}, 0, true},
      {"restart, no tasks", Do::Restart, {.inspection = none}, {}, 1, true},
      {"restart, scheduled only: no question", Do::Restart, {.inspection = scheduled}, {}, 1, true},
      {"restart, active, confirmed", Do::Restart, {.inspection = both, .answers = {true}}, {kRestart}, 1, true},
      {"restart, active, cancelled", Do::Restart, {.inspection = active, .answers = {false}}, {kRestart}, 1, false},
      {"restart after an approved exit does nothing", Do::Restart, {.exit_approved = true, .inspection = none}, {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p(c.setup);
    if (c.what == Do::Quit) {
      p.quit();
    } else {
      // restart() returns true when restart_app returned, which means it neither left nor asked
      // the shell to restart.
      EXPECT_EQ(p.restart(), !c.leaves);
    }
    EXPECT_EQ(p.dialogs(), c.dialogs);
    EXPECT_EQ(p.sidecar().inspections, c.inspections);
    EXPECT_EQ(p.sidecar().shutdowns, c.leaves ? 1 : 0);
    EXPECT_FALSE(p.state().quit_in_progress.load());
    // The approval is raised by every case that leaves, and it stays raised when the setup already
    // had it.
    EXPECT_EQ(p.state().exit_approved.load(), c.leaves || c.setup.exit_approved);
    if (c.what == Do::Quit) {
      EXPECT_EQ(p.exit_code(), c.leaves ? std::optional(0) : std::nullopt);
    } else {
      EXPECT_EQ(p.h().restart_requested(), c.leaves);
    }
  }
}

TEST(QuitRestart, CancelThenQuitAsksAgain) {
  // The two answers are false and then true, so the first quit is cancelled and the second
  // confirmed.
  Policy p({.inspection = {std::nullopt, true, false}, .answers = {false, true}});
  p.quit();
  EXPECT_FALSE(p.exit_code());
  p.quit();
  EXPECT_EQ(p.dialogs(), (std::vector<std::string>{kQuitActive, kQuitActive}));
  // A cancel leaves nothing behind, so the second quit inspects and asks again.
  EXPECT_EQ(p.sidecar().inspections, 2);
  EXPECT_EQ(p.exit_code(), 0);
}

TEST(QuitRestart, SecondQuitOrRestartWhileOneRunsDoesNothing) {
  Policy p({.inspection = {std::nullopt, true, true}, .answers = {true}});
  p.sidecar().hold = true;
  vk::runtime::spawn(quit_app(p.app));
  // Polls for up to about one second until the spawned quit has reached the held inspection.
  for (int i = 0; i < 1000 && p.sidecar().inspections == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(p.sidecar().inspections, 1);
  p.quit();     // returns at once
  // The second request returns at once because a quit is running, so it does not restart.
  EXPECT_TRUE(p.restart());  // likewise
  EXPECT_EQ(p.sidecar().inspections, 1);
  p.sidecar().hold = false;
  EXPECT_EQ(p.exit_code(2000ms), 0);
  EXPECT_EQ(p.dialogs(), std::vector<std::string>{kQuitBoth});
  EXPECT_FALSE(p.h().restart_requested());
}

TEST(QuitRestart, ApprovalDuringTheInspectionSkipsTheQuestion) {
  Policy p({.inspection = {std::nullopt, true, false}});
  p.sidecar().hold = true;
  vk::runtime::spawn(quit_app(p.app));
  for (int i = 0; i < 1000 && p.sidecar().inspections == 0; ++i) std::this_thread::sleep_for(1ms);
  // The approval is raised while the inspection is still held, so the later check finds it and
  // asks nothing.
  p.state().exit_approved = true;  // as the updater does before it installs
  p.sidecar().hold = false;
  EXPECT_EQ(p.exit_code(2000ms), 0);
  EXPECT_TRUE(p.dialogs().empty());
}

TEST(QuitRestart, UnpromptedQuitGoesAheadWhileAQuitIsAsking) {
  // Active tasks and a quit under way (its inspection held): a termination signal asks nobody.
  Policy p({.inspection = {std::nullopt, true, true}, .answers = {false}});
  p.sidecar().hold = true;
  vk::runtime::spawn(quit_app(p.app));
  for (int i = 0; i < 1000 && p.sidecar().inspections == 0; ++i) std::this_thread::sleep_for(1ms);
  // The unprompted quit approves and shuts down without asking, even though a quit is parked in
  // its inspection.
  vk::runtime::block_on(quit_app_unprompted(p.app));
  EXPECT_TRUE(p.state().exit_approved.load());
  EXPECT_EQ(p.sidecar().shutdowns, 1);
  EXPECT_EQ(p.exit_code(), 0);
  // The held quit then finds the exit approved and asks nothing either.
  p.sidecar().hold = false;
  // Waits for the held quit to run its own shutdown, then checks that it too asked nothing.
  for (int i = 0; i < 1000 && p.sidecar().shutdowns < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(p.dialogs().empty());
}

}  // namespace
