// The Windows program as a user starts it where no WebView2 Runtime is installed (wine), and the
// resources the cross toolchain compiled into it.
#include <vk/win_input.hpp>
#include <vk/win_probe.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>

namespace {

struct Finished {
  DWORD exit_code = 0;
  std::string output;       // stdout and stderr together
  DWORD left_running = 0;  // processes of its job still alive after it ended
  bool timed_out = false;
  bool box_answered = false;  // a message box of the program's was found and its OK pressed
};

// A window station of its own with one desktop: no user sees it, as a service's session.
class UnseenDesktop {
 public:
  UnseenDesktop() : name_(L"vorkel-test-" + std::to_wstring(::GetCurrentProcessId())) {
    station_ = ::CreateWindowStationW(name_.c_str(), 0, WINSTA_ALL_ACCESS, nullptr);
    HWINSTA own = ::GetProcessWindowStation();
    // A desktop is made in the caller's window station.
    if (station_ != nullptr && ::SetProcessWindowStation(station_)) {
      desktop_ = ::CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
      ::SetProcessWindowStation(own);
    }
  }
  ~UnseenDesktop() {
    if (desktop_ != nullptr) ::CloseDesktop(desktop_);
    if (station_ != nullptr) ::CloseWindowStation(station_);
  }
  bool made() const { return desktop_ != nullptr; }
  std::wstring path() const { return name_ + L"\\Default"; }

 private:
  std::wstring name_;
  HWINSTA station_ = nullptr;
  HDESK desktop_ = nullptr;
};

// A visible top-level dialog of process `pid` titled `title`, or null.
HWND box_of(DWORD pid, const std::wstring& title) {
  struct Search {
    DWORD pid;
    const std::wstring& title;
    HWND found = nullptr;
  } search{pid, title};
  ::EnumWindows(
      [](HWND w, LPARAM data) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(w, &owner);
        wchar_t kind[16] = {};
        wchar_t text[64] = {};
        ::GetClassNameW(w, kind, 16);
        ::GetWindowTextW(w, text, 64);
        if (owner != s.pid || !::IsWindowVisible(w) || std::wstring(kind) != L"#32770" || text != s.title) return TRUE;
        s.found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Runs the program on `desktop` (empty: this process's own) and, when `press_ok`, presses OK on the
// message box it shows. Waits two minutes at most for it to end.
Finished run_program(const std::filesystem::path& exe, const std::wstring& desktop, bool press_ok) {
  Finished out;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  EXPECT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = write_end;
  si.hStdError = write_end;
  std::wstring desktop_name = desktop;
  if (!desktop_name.empty()) si.lpDesktop = desktop_name.data();
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + exe.wstring() + L"\"";
  EXPECT_TRUE(::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                               &si, &pi))
      << ::GetLastError();
  ::CloseHandle(write_end);
  ::AssignProcessToJobObject(job, pi.hProcess);
  ::ResumeThread(pi.hThread);
  std::thread reader([&] {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) out.output.append(buf, n);
  });
  if (press_ok) {
    for (int i = 0; i < 12000 && !out.box_answered; ++i) {
      if (::WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0) break;
      if (HWND box = box_of(pi.dwProcessId, L"Vorkel")) out.box_answered = ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
  }
  out.timed_out = ::WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0;
  if (out.timed_out) ::TerminateJobObject(job, 1);
  ::GetExitCodeProcess(pi.hProcess, &out.exit_code);
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  ::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr);
  out.left_running = accounting.ActiveProcesses;
  ::CloseHandle(job);  // kills what is left
  reader.join();
  ::CloseHandle(read_end);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return out;
}

const char* const kNoRuntime =
    "Vorkel cannot start: the WebView2 Runtime is not installed; install the WebView2 Runtime and start the "
    "program again\r\n";

// Where no one sees the desktop (a service, a session without a display) there is no box to wait on.
TEST(WindowsProgram, WithoutTheRuntimeItSaysSoOnOneLineAndEndsWithNothingLeft) {
  const UnseenDesktop unseen;
  ASSERT_TRUE(unseen.made()) << ::GetLastError();
  const Finished f = run_program(vk::testing::built_program("VORKEL_DESKTOP"), unseen.path(), false);
  ASSERT_FALSE(f.timed_out) << "the program did not end within two minutes; it said: " << f.output;
  EXPECT_EQ(f.exit_code, 101u);
  EXPECT_EQ(f.left_running, 0u);
  // One line, ended as Windows' text streams end lines.
  EXPECT_EQ(f.output, kNoRuntime);
}

// Where a user sees the desktop the same line comes, and a box says it until OK is pressed.
TEST(WindowsProgram, WithoutTheRuntimeAUserWhoSeesTheDesktopIsShownABox) {
  if (!vk::testing::windows_can_be_made()) GTEST_SKIP() << "no windows can be made here (no display)";
  const Finished f = run_program(vk::testing::built_program("VORKEL_DESKTOP"), L"", true);
  EXPECT_TRUE(f.box_answered) << "no message box titled Vorkel showed";
  ASSERT_FALSE(f.timed_out) << "the program did not end within two minutes; it said: " << f.output;
  EXPECT_EQ(f.exit_code, 101u);
  EXPECT_EQ(f.left_running, 0u);
  EXPECT_EQ(f.output, kNoRuntime);
}

TEST(WindowsProgram, CarriesItsManifestAndIcon) {
  const auto exe = vk::testing::built_program("VORKEL_DESKTOP");
  HMODULE module = ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  HRSRC manifest = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(manifest, nullptr);
  const auto* bytes = static_cast<const char*>(::LockResource(::LoadResource(module, manifest)));
  const std::string text(bytes, ::SizeofResource(module, manifest));
  for (const char* needed : {"<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2<",
                             "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                             ">true</longPathAware>", "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"}) {
    EXPECT_NE(text.find(needed), std::string::npos) << needed;
  }
  EXPECT_NE(::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr);  // the icon group
  ::FreeLibrary(module);
}

}  // namespace
