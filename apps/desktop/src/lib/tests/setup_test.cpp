#include <lib/setup.hpp>

#include <close_behavior/close_behavior.hpp>
#include <shortcuts/shortcuts.hpp>
#include <system/system.hpp>

#include <lib/testing/shell_fixture.hpp>
#include <vk/thread_annotations.hpp>

#include <gtest/gtest.h>


#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using shelltest::ScratchDir;
using shelltest::Shell;
using shelltest::ShellOptions;
using shelltest::write_file;

struct UpdaterStub {};
struct StopHotkeyStub {};

// Steps that log when they run and which states are registered by then.
struct StepLog {
  // Steps may write while the test reads, so lines is guarded by mu; tray_error needs no lock
  // because it is set before the app starts.
  vk::Mutex mu;
  std::vector<std::string> lines TS_GUARDED_BY(mu);
  std::optional<std::string> tray_error;  // set before the app starts

  std::vector<std::string> written() {
    vk::MutexLock lock(mu);
    return lines;
  }

  // The state names follow a fixed order, and "frameless" is added only when `main` exists and has
  // no decorations.
  void add(const webshell::AppHandle& app, const std::string& step) {
    std::string line = step + ":";
    if (app->try_state<vorkel::shortcuts::ShortcutsState>()) line += " shortcuts";
    if (app->try_state<UpdaterStub>()) line += " updater";
    if (app->try_state<vorkel::system::SystemState>()) line += " system";
    if (app->try_state<vorkel::close_behavior::CloseBehaviorState>()) line += " close";
    if (app->try_state<StopHotkeyStub>()) line += " hotkey";
    if (auto main = app->get_window("main"); main && !main->is_decorated().value()) line += " frameless";
    vk::MutexLock lock(mu);
    lines.push_back(line);
  }

  // Each step logs before it manages its own stub, so a step's line never names its own state.
  vorkel::lib::SetupSteps steps() {
    vorkel::lib::SetupSteps s;
    s.manage_updater = [this](const webshell::AppHandle& app) {
      add(app, "updater");
      app->manage(std::make_shared<UpdaterStub>());
    };
    s.manage_stop_hotkey = [this](const webshell::AppHandle& app) {
      add(app, "hotkey");
      app->manage(std::make_shared<StopHotkeyStub>());
    };
    s.create_tray = [this](const webshell::AppHandle& app, const std::optional<std::string>& locale) -> vk::Result<void> {
      add(app, "tray(" + locale.value_or("none") + ")");
      // The step still logs before failing, so a failed tray shows up as the last line.
      if (tray_error) return vk::error(*tray_error);
      return {};
    };
    s.start_sidecar = [this](const webshell::AppHandle& app) { add(app, "sidecar"); };
    s.start_update_check = [this](const webshell::AppHandle& app) { add(app, "update check"); };
    return s;
  }
};

TEST(SetupHook, RegistersStatesThenTrayThenMainThenTasks) {
  ScratchDir cfg;
  // Leading blanks and the trailing newline are dropped: " ja-JP\n" reaches the tray as "ja-JP".
  write_file(cfg.path() / "locale.txt", " ja-JP\n");
  StepLog log;
  ShellOptions opts;
  opts.steps = log.steps();
  // A 4×4 RGBA image is 64 bytes; `main` must end up with exactly this icon.
  opts.window_icon = webshell::RgbaImage{std::vector<std::uint8_t>(4 * 4 * 4, 0xFF), 4, 4};
  Shell shell(cfg.path(), opts);
  ASSERT_TRUE(shell.started);
  EXPECT_EQ(log.written(), (std::vector<std::string>{
                           "updater: shortcuts",
                           "hotkey: shortcuts updater system close",
                           "tray(ja-JP): shortcuts updater system close hotkey",
                           "sidecar: shortcuts updater system close hotkey frameless",
                           "update check: shortcuts updater system close hotkey frameless",
                       }));
  const auto main = shell.h().window_snapshot("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->decorations);
  EXPECT_EQ(main->icon, opts.window_icon);
  const auto view = shell.h().webview_snapshot("main");
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->devtools);
  EXPECT_FALSE(view->context_menu);
  // The settings folder exists from the start, though nothing was written to it.
  EXPECT_TRUE(std::filesystem::is_directory(cfg.path()));
  EXPECT_FALSE(std::filesystem::exists(cfg.path() / "close-behavior.json"));
}

TEST(SetupHook, WithoutMainTheRestStillRuns) {
  ScratchDir cfg;
  StepLog log;
  ShellOptions opts;
  opts.steps = log.steps();
  // With no locale file written, the tray gets "none", and with no `main` no line says
  // "frameless".
  opts.with_main = false;
  Shell shell(cfg.path(), opts);
  ASSERT_TRUE(shell.started);
  const auto lines = log.written();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "tray(none): shortcuts updater system close hotkey");
  EXPECT_EQ(lines[4], "update check: shortcuts updater system close hotkey");
  // No `main`, so no window icon is set.
  EXPECT_EQ(shell.h().count("window.set_icon"), 0u);
}

TEST(SetupHook, TrayFailureFailsTheSetup) {
  ScratchDir cfg;
  StepLog log;
  log.tray_error = "no system tray";
  ShellOptions opts;
  opts.steps = log.steps();
  Shell shell(cfg.path(), opts);
  EXPECT_FALSE(shell.started);
  const auto lines = log.written();
  ASSERT_EQ(lines.size(), 3u);  // neither task was started
  // rfind with position 0 only tests that the last line starts with "tray(none)".
  EXPECT_EQ(lines.back().rfind("tray(none)", 0), 0u);
}

TEST(SetupHook, SettingsFallBackToAPrivateTempFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "the configuration folder there is the user's own, which no script takes away (the settings "
                  "module's Windows tests cover the fallback)";
#endif
  ScratchDir tmp;
  ShellOptions opts;
  // No configuration folder: no HOME and no XDG variables.
  opts.script.paths[webshell::BaseDir::Temp] = tmp.path();
  // An empty configuration path, so the settings folder has to be found through the script's
  // paths.
  Shell shell({}, opts);
  ASSERT_TRUE(shell.started);
  EXPECT_EQ(shell.call("shortcuts_write_raw", R"({"raw":"{}"})"), (shelltest::Answer{true, "null"}));
  // The settings land under a "vorkel" folder in the temporary directory.
  EXPECT_EQ(shelltest::read_file(tmp.path() / "vorkel" / "shortcuts.json"), "{}");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::lstat((tmp.path() / "vorkel").c_str(), &st), 0);
  // Only the owner may read, write or enter the fallback folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

}  // namespace
