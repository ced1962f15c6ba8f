// The Windows forms of start-up: the context thread, and the console's Ctrl+C running the quit.
#include <lib/context_thread.hpp>

#include <vk/testing/steps.hpp>
#include <vk/win32_handle.hpp>
#include <vk/win32_text.hpp>
#include <vk/win_input.hpp>
#include <vk/win_probe.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>

// Windows 10 1607 and later; mingw-w64's headers do not declare it yet.
extern "C" HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);

namespace {

TEST(ContextThread, RunsTheBodyOnANamedThreadWithAnEightMiBStack) {
  const DWORD caller = GetCurrentThreadId();
  DWORD ran_on = caller;
  ULONG_PTR low = 0, high = 0;
  std::wstring name;
  auto done = vorkel::lib::run_on_own_thread(vorkel::lib::context_thread_stack, "vk-context", [&] {
    ran_on = GetCurrentThreadId();
    GetCurrentThreadStackLimits(&low, &high);
    PWSTR description = nullptr;
    if (SUCCEEDED(GetThreadDescription(GetCurrentThread(), &description))) {
      name = description;
      LocalFree(description);
    }
  });
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(high - low, vorkel::lib::context_thread_stack);
  EXPECT_EQ(name, L"vk-context");
}

TEST(ContextThread, ASizeTheSystemCannotReserveFailsWithItsText) {
  bool ran = false;
  auto done = vorkel::lib::run_on_own_thread(std::size_t{1} << 46, "vk-context", [&] { ran = true; });
  ASSERT_FALSE(done.ok());
  EXPECT_FALSE(done.error().empty());
  EXPECT_FALSE(ran);
}

struct HostRun {
  DWORD status = 0;
  std::string output;  // its lines about quitting, LF line ends
};

// Runs the quit host with a console of its own (no window), its standard error into a file;
// `meanwhile` gets its process id while it runs.
HostRun run_quit_host(const vk::testing::ScratchDir& dir, const std::wstring& args,
                      const std::function<void(DWORD pid)>& meanwhile = {}) {
  const auto program = vk::testing::built_program("VORKEL_QUIT_HOST");
  // A log of its own per run: wine's console host of the last run may still hold the previous one.
  static int runs = 0;
  const auto log = dir / ("host-" + std::to_string(++runs) + ".log");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  vk::win32::Handle out(CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) throw std::runtime_error("cannot create " + log.string());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out.get();
  si.hStdError = out.get();
  std::wstring command = L"\"" + program.native() + L"\" " + args;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi)) {
    throw std::runtime_error("CreateProcessW failed");
  }
  CloseHandle(pi.hThread);
  vk::win32::Handle process(pi.hProcess);
  out.reset();
  if (meanwhile) meanwhile(pi.dwProcessId);
  HostRun run;
  // The host gives up on its own after 60 s; this only keeps a broken host from hanging the test.
  if (WaitForSingleObject(process.get(), 120'000) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 99);
    if (WaitForSingleObject(process.get(), 60'000) != WAIT_OBJECT_0)
      throw std::runtime_error("the quit host did not end within 60 s of its termination");
  }
  GetExitCodeProcess(process.get(), &run.status);
  // The lines of the quit requests and the host's own; not the note that no window for the end of
  // the session could be made, which wine without a display prints at any moment.
  std::istringstream lines(vk::testing::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a text stream: CR LF line ends
    if (line.starts_with("Received ") || line.starts_with("app exited")) run.output += line + "\n";
  }
  return run;
}

TEST(QuitRequests, CtrlCRunsTheQuitAndASecondEndsTheProgramAtOnce) {
  struct Case {
    const wchar_t* args;
    DWORD status;
    const char* output;
  };
  const Case cases[] = {
      // The quit path: the sidecar shut down, the app's loop ends with 0.
      {L"quit 1", 0, "Received CTRL_C_EVENT: quitting\napp exited with 0\n"},
      // The sidecar never ends its shutdown: the second press exits without waiting for it.
      {L"stuck 2", 0, "Received CTRL_C_EVENT: quitting\nReceived CTRL_C_EVENT again: exiting now\n"},
      // Before the program runs there is nothing to shut down.
      {L"early 1", 0, "Received CTRL_C_EVENT: exiting now\n"},
  };
  vk::testing::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(vk::text::narrow(c.args));
    const HostRun run = run_quit_host(dir, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, c.output);
  }
}

// The hidden window process `pid` keeps for the end of the session, once it has made it.
HWND session_window_of(DWORD pid) {
  HWND found = nullptr;
  vk::testing::eventually(
      [&] {
        for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, L"VorkelSessionEnd", nullptr)) != nullptr;) {
          DWORD owner = 0;
          GetWindowThreadProcessId(w, &owner);
          if (owner == pid) found = w;
        }
        return found != nullptr;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(10));
  return found;
}

TEST(QuitRequests, TheEndOfTheSessionRunsTheQuit) {
  if (!vk::testing::windows_can_be_made()) GTEST_SKIP() << "no display driver: wine makes no windows here";
  vk::testing::ScratchDir dir;
  DWORD_PTR may_end = FALSE;
  const HostRun run = run_quit_host(dir, L"quit 0", [&](DWORD pid) {
    const HWND w = session_window_of(pid);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 30'000, &may_end), 0);
    // A session that goes on after all is answered at once (a handler that quit here would not answer).
    DWORD_PTR ignored = 0;
    ASSERT_NE(SendMessageTimeoutW(w, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_BLOCK, 30'000, &ignored), 0);
    PostMessageW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  });
  EXPECT_EQ(may_end, static_cast<DWORD_PTR>(TRUE));
  EXPECT_EQ(run.status, 0u);
  EXPECT_EQ(run.output, "Received WM_ENDSESSION: quitting\napp exited with 0\n");
}

}  // namespace
