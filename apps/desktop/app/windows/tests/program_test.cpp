// The Windows program as a user starts it where no WebView2 Runtime is installed (wine), and the
// resources the cross toolchain compiled into it.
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
};

Finished run_program(const std::filesystem::path& exe) {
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

TEST(WindowsProgram, WithoutTheRuntimeItSaysSoOnOneLineAndEndsWithNothingLeft) {
  const Finished f = run_program(vk::testing::built_program("VORKEL_DESKTOP"));
  ASSERT_FALSE(f.timed_out) << f.output;
  EXPECT_EQ(f.exit_code, 101u);
  EXPECT_EQ(f.left_running, 0u);
  // One line, ended as Windows' text streams end lines.
  EXPECT_EQ(f.output,
            "Vorkel cannot start: the WebView2 Runtime is not installed; install the WebView2 Runtime and start the "
            "program again\r\n");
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
