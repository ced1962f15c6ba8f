// The Windows start of a setup program: CreateProcessW with the program's own path as the only word
// of its command line (no shell, no search), our environment and folder, and our standard streams as
// the only handles it inherits. A program whose manifest asks for administrator rights cannot be
// started that way (ERROR_ELEVATION_REQUIRED): it goes through the elevation prompt instead, with the
// same file, no parameters and our folder; an elevated process inherits no streams.
#include "start_program.hpp"
#include "start_program_win.hpp"

#include <vk/win32_handles.hpp>
#include <vk/win32_text.hpp>

#include <shellapi.h>
#include <windows.h>
#include <objbase.h>

#include <string>
#include <vector>

namespace webshell::updater {
namespace win {
namespace {

vk::Result<DWORD> create_process(const std::wstring& path) {
  VK_TRY_ASSIGN(std::wstring command, vk::text::command_line(path, {}));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  const vk::win32::Handle in = vk::win32::inheritable_std_handle(STD_INPUT_HANDLE);
  const vk::win32::Handle out = vk::win32::inheritable_std_handle(STD_OUTPUT_HANDLE);
  const vk::win32::Handle err = vk::win32::inheritable_std_handle(STD_ERROR_HANDLE);
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  std::vector<HANDLE> inherited;
  for (const auto* h : {&in, &out, &err}) {
    if (*h) inherited.push_back(h->get());
  }
  vk::win32::InheritOnly attributes(inherited);
  DWORD flags = 0;
  if (!inherited.empty()) {
    VK_TRY_ASSIGN(si.lpAttributeList, attributes.build());
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, !inherited.empty(), flags, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
    return ::GetLastError();
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return DWORD{0};
}

// Our current folder, which the elevated program starts in. No program starts in a folder past
// MAX_PATH, and the system sets no error code for a buffer that is too small: both get our own text.
vk::Result<std::wstring> start_folder() {
  std::wstring folder(MAX_PATH, L'\0');
  DWORD n = 0;
  while ((n = ::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data())) >= folder.size()) {
    folder.resize(n + 1);
  }
  if (n == 0) return vk::text::last_system_error();
  folder.resize(n);
  if (folder.size() >= MAX_PATH) {
    return vk::error("the current folder's path is longer than a program's start folder may be (" +
                     std::to_string(folder.size()) + " characters, at most " + std::to_string(MAX_PATH - 1) + ")");
  }
  return folder;
}

DWORD shell_execute(SHELLEXECUTEINFOW& info) {
  if (!::ShellExecuteExW(&info)) return ::GetLastError();
  if (info.hProcess) ::CloseHandle(info.hProcess);
  return 0;
}

}  // namespace

StartCalls system_calls() { return {create_process, shell_execute}; }

vk::Result<void> start_program_with(const std::filesystem::path& program, const StartCalls& calls) {
  const std::wstring path = program.native();
  VK_TRY_ASSIGN(DWORD code, calls.create(path));
  if (code == elevation_required) {
    VK_TRY_ASSIGN(const std::wstring folder, start_folder());
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No environment expansion, no error dialog of its own (the caller reports), the process
    // handle only to let it go, and a finished call before we return.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = path.c_str();
    info.lpParameters = nullptr;
    info.lpDirectory = folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    // The shell's start may hand the work to shell extensions, which need COM on this thread.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    code = calls.elevate(info);
    if (SUCCEEDED(com)) ::CoUninitialize();
  }
  if (code != 0) return vk::text::system_error(code);
  return {};
}

}  // namespace win

vk::Result<void> start_program(const std::filesystem::path& program) {
  return win::start_program_with(program, win::system_calls());
}

}  // namespace webshell::updater
