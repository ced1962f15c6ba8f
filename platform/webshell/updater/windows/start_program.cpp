// The Windows start of a setup program: CreateProcessW with the program's own path as the only word
// of its command line (no shell, no search), our environment and folder, and our standard streams as
// the only handles it inherits.
#include "start_program.hpp"

#include <vk/win32_handles.hpp>
#include <vk/win32_text.hpp>

#include <windows.h>

#include <vector>

namespace webshell::updater {

vk::Result<void> start_program(const std::filesystem::path& program) {
  const std::wstring path = program.native();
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
    return vk::error(vk::text::system_error_text(::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace webshell::updater
