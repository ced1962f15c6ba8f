// Dialogs asked for by a worker while the test's thread runs the loop; a second worker finds the
// dialog window and answers it as a user would.
#include "fake_engine.hpp"

#include <vk/testing/steps.hpp>
#include <vk/win_input.hpp>
#include <webshell/app.hpp>
#include <webshell/win32.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace webshell::windows {
namespace {

// An app without windows whose test steps run on a worker once the loop runs; the steps end it.
int run_with(const std::function<void(const AppHandle&)>& steps) {
  Context ctx;
  ctx.package = {"Vorkel", "1.0.8", "com.example.vorkel.dialogtest", "", ""};
  ctx.app_scheme = "zyr";
  std::thread worker;
  Builder b(backend_with(std::make_shared<testing::FakeEngine>()));
  b.on_run_event([&](const AppHandle& app, const RunEvent& e) {
    if (e.kind == RunEvent::Kind::Ready) worker = std::thread([&steps, app] { steps(app); });
  });
  auto app = b.build(std::move(ctx));
  EXPECT_TRUE(app.ok()) << app.error();
  if (!app) return -1;
  const int code = (*app)->run();
  if (worker.joinable()) worker.join();
  return code;
}

// This process's dialogs (visible top-level "#32770" windows), once at least `n` show.
std::vector<HWND> wait_for_dialogs(std::size_t n) {
  std::vector<HWND> found;
  for (int i = 0; i < 2000 && found.size() < n; ++i) {
    found.clear();
    ::EnumWindows(
        [](HWND w, LPARAM data) -> BOOL {
          DWORD pid = 0;
          ::GetWindowThreadProcessId(w, &pid);
          wchar_t kind[16] = {};
          ::GetClassNameW(w, kind, 16);
          if (pid == ::GetCurrentProcessId() && ::IsWindowVisible(w) && std::wstring(kind) == L"#32770")
            reinterpret_cast<std::vector<HWND>*>(data)->push_back(w);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    if (found.size() < n) ::Sleep(10);
  }
  return found;
}

HWND wait_for_dialog() {
  const auto found = wait_for_dialogs(1);
  return found.empty() ? nullptr : found.front();
}

std::wstring text_of(HWND w) {
  wchar_t text[512] = {};
  ::GetWindowTextW(w, text, 512);
  return text;
}

// The child of window class `kind` that shows `text`, or null.
HWND child(HWND dialog, const std::wstring& kind, const std::wstring& text) {
  struct Search {
    const std::wstring& kind;
    const std::wstring& text;
    HWND found = nullptr;
  } search{kind, text};
  ::EnumChildWindows(
      dialog,
      [](HWND w, LPARAM data) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(data);
        wchar_t kind[16] = {};
        ::GetClassNameW(w, kind, 16);
        if (std::wstring(kind) != s.kind || text_of(w) != s.text) return TRUE;
        s.found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND button(HWND dialog, const std::wstring& label) { return child(dialog, L"Button", label); }

// Types `text` as the file name of the file dialog `dialog` and accepts it.
void choose(HWND dialog, const std::wstring& text) {
  HWND name = child(dialog, L"Edit", L"");
  ASSERT_NE(name, nullptr);
  ::SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
}

bool gone(HWND w) {
  for (int i = 0; i < 2000 && ::IsWindow(w); ++i) ::Sleep(10);
  return !::IsWindow(w);
}

MessageDialog close_prompt() {
  MessageDialog d;
  d.title = "Close Vorkel?";
  d.message = "Choose whether to minimize to the system tray \xE2\x86\x92 or quit.";
  d.ok_label = "Minimize to tray";
  d.cancel_label = "Quit Vorkel \xC3\xBC";
  return d;
}

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vk::testing::windows_can_be_made()) GTEST_SKIP() << "no windows can be made here (no display)";
  }
};

TEST_F(DialogTest, AMessageBoxWithTwoButtonsAnswersTrueOnlyForTheFirst) {
  const struct {
    const char* what;
    const wchar_t* press;  // null: close the box
    bool answer;
  } cases[] = {
      {"first button", L"Minimize to tray", true},
      {"second button", L"Quit Vorkel \u00fc", false},
      {"closed", nullptr, false},
  };
  const int code = run_with([&](const AppHandle& app) {
    for (const auto& c : cases) {
      auto answer = std::async(std::launch::async, [&] { return app->dialogs().message(close_prompt()); });
      const HWND dialog = wait_for_dialog();
      ASSERT_NE(dialog, nullptr) << c.what;
      EXPECT_EQ(text_of(dialog), L"Close Vorkel?");
      EXPECT_NE(child(dialog, L"Static", L"Choose whether to minimize to the system tray \u2192 or quit."), nullptr);
      ASSERT_NE(button(dialog, L"Minimize to tray"), nullptr);
      ASSERT_NE(button(dialog, L"Quit Vorkel \u00fc"), nullptr);
      // The loop goes on serving the app while the box is open.
      EXPECT_TRUE(app->post([] {}));
      EXPECT_TRUE(app->available_monitors());
      if (c.press != nullptr) {
        ::SendMessageW(button(dialog, c.press), BM_CLICK, 0, 0);
      } else {
        ::PostMessageW(dialog, WM_CLOSE, 0, 0);
      }
      EXPECT_EQ(answer.get(), c.answer) << c.what;
      EXPECT_TRUE(gone(dialog)) << c.what;
    }
    app->exit(0);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(DialogTest, ExitingEndsOpenDialogsAsCancelledAndLaterOnesAnswerAtOnce) {
  std::shared_ptr<App> kept;
  const int code = run_with([&](const AppHandle& app) {
    kept = app;
    auto message = std::async(std::launch::async, [&] { return app->dialogs().message(close_prompt()); });
    const HWND box = wait_for_dialog();
    ASSERT_NE(box, nullptr);
    // A folder picker opens over the box (its loop runs inside the box's).
    auto folder = std::async(std::launch::async, [&] { return app->dialogs().pick_folder(); });
    const auto both = wait_for_dialogs(2);
    ASSERT_EQ(both.size(), 2u);
    app->exit(3);
    EXPECT_FALSE(message.get());
    EXPECT_FALSE(folder.get());
    for (HWND dialog : both) EXPECT_TRUE(gone(dialog));
  });
  EXPECT_EQ(code, 3);
  // Past the end a worker gets no dialog and does not wait.
  ASSERT_TRUE(kept);
  std::thread([&] {
    EXPECT_FALSE(kept->dialogs().message(close_prompt()));
    EXPECT_FALSE(kept->dialogs().save_file({"x.txt"}));
    EXPECT_FALSE(kept->dialogs().open_files(true));
  }).join();
}

// A WM_QUIT that reaches the box's own loop ends it with its default button reported as pressed,
// with no click and no close: that is no choice. (The exit closes the boxes it knows first, so only
// a box not yet known to it sees this; here the quit is posted into an open box directly.)
TEST_F(DialogTest, ABoxThatAQuitEndsIsNoChoice) {
  const int code = run_with([&](const AppHandle& app) {
    auto message = std::async(std::launch::async, [&] { return app->dialogs().message(close_prompt()); });
    const HWND box = wait_for_dialog();
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(app->post([] { ::PostQuitMessage(7); }));
    EXPECT_FALSE(message.get());
    EXPECT_TRUE(gone(box));
  });
  EXPECT_EQ(code, 0);
}

// Whichever comes first on the main thread, the exit or the dialog, the dialog answers cancelled.
TEST_F(DialogTest, AnExitAskedForAsADialogOpensEndsItToo) {
  for (int round = 0; round < 4; ++round) {
    const int code = run_with([&](const AppHandle& app) {
      auto message = std::async(std::launch::async, [&] { return app->dialogs().message(close_prompt()); });
      auto folder = std::async(std::launch::async, [&] { return app->dialogs().pick_folder(); });
      ASSERT_TRUE(app->post([app] { app->exit(5); }));
      EXPECT_FALSE(message.get());
      EXPECT_FALSE(folder.get());
    });
    EXPECT_EQ(code, 5);
  }
}

TEST_F(DialogTest, ASaveDialogAnswersThePathChosenAndCancellingAnswersNone) {
  const int code = run_with([&](const AppHandle& app) {
    auto saved = std::async(std::launch::async, [&] { return app->dialogs().save_file({"report \xC3\xBC.txt"}); });
    HWND dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr);
    // The default name is in place: accepting it answers that name in the folder shown.
    ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    auto path = saved.get();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename().wstring(), L"report \u00fc.txt");
    EXPECT_TRUE(gone(dialog));

    auto opened = std::async(std::launch::async, [&] { return app->dialogs().open_files(true); });
    dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr);
    ::PostMessageW(dialog, WM_CLOSE, 0, 0);
    EXPECT_FALSE(opened.get());
    app->exit(0);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(DialogTest, OpenDialogsAnswerTheFilesAndFolderChosen) {
  vk::testing::ScratchDir dir;
  const auto a = dir / L"\u00e4 one.txt";
  const auto b = dir / L"b.txt";
  vk::testing::write_file(a, "a");
  vk::testing::write_file(b, "b");
  using Paths = std::optional<std::vector<std::filesystem::path>>;
  const int code = run_with([&](const AppHandle& app) {
    auto several = std::async(std::launch::async, [&] { return app->dialogs().open_files(true); });
    HWND dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr);
    choose(dialog, L"\"" + a.wstring() + L"\" \"" + b.wstring() + L"\"");
    EXPECT_EQ(several.get(), Paths({a, b}));
    EXPECT_TRUE(gone(dialog));

    auto one = std::async(std::launch::async, [&] { return app->dialogs().open_files(false); });
    dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr);
    choose(dialog, a.wstring());
    EXPECT_EQ(one.get(), Paths({a}));
    EXPECT_TRUE(gone(dialog));

    auto folder = std::async(std::launch::async, [&] { return app->dialogs().pick_folder(); });
    dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr);
    choose(dialog, dir.path().wstring());
    EXPECT_EQ(folder.get(), std::optional<std::filesystem::path>(dir.path()));
    EXPECT_TRUE(gone(dialog));
    app->exit(0);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(DialogTest, ADialogAskedForOnTheMainThreadIsRefusedAtOnce) {
  const int code = run_with([&](const AppHandle& app) {
    // Waiting there would stop the very loop the dialog needs.
    std::promise<bool> answer;
    ASSERT_TRUE(app->post([&] { answer.set_value(app->dialogs().message(close_prompt())); }));
    EXPECT_FALSE(answer.get_future().get());
    app->exit(0);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace webshell::windows
