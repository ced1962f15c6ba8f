#include "../quit_signals.hpp"

#include <vk/win32_text.hpp>

#include <windows.h>

#include <cstdio>
#include <mutex>
#include <thread>

namespace vorkel::lib {
namespace {

constexpr wchar_t kSessionWindowClass[] = L"VorkelSessionEnd";

// After these the system ends the process as soon as the handler returns (or a few seconds later):
// the handler keeps it until the quit has exited.
[[noreturn]] void wait_for_exit() {
  for (;;) Sleep(INFINITE);
}

BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT: quit_requested("CTRL_C_EVENT"); return TRUE;
    case CTRL_BREAK_EVENT: quit_requested("CTRL_BREAK_EVENT"); return TRUE;
    case CTRL_CLOSE_EVENT: quit_requested("CTRL_CLOSE_EVENT"); wait_for_exit();
    case CTRL_LOGOFF_EVENT: quit_requested("CTRL_LOGOFF_EVENT"); wait_for_exit();
    case CTRL_SHUTDOWN_EVENT: quit_requested("CTRL_SHUTDOWN_EVENT"); wait_for_exit();
    default: return FALSE;
  }
}

// A program with windows learns of log-off and shut-down only through its top-level windows; a
// message-only window gets no broadcast, so this one is an ordinary window that is never shown.
LRESULT CALLBACK session_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
      if (wparam == FALSE) return 0;  // the session goes on
      quit_requested("WM_ENDSESSION");
      wait_for_exit();
    default: return DefWindowProcW(window, message, wparam, lparam);
  }
}

void run_session_window() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = session_window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kSessionWindowClass;
  HWND window = nullptr;
  if (RegisterClassExW(&window_class) != 0) {
    window = CreateWindowExW(0, kSessionWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance,
                             nullptr);
  }
  if (window == nullptr) {
    // Without a display driver (wine on a machine without one) the call fails without an error code.
    const DWORD error = GetLastError();
    std::fprintf(stderr, "The end of the session is not handled: %s\n",
                 error != 0 ? vk::text::system_error_text(error).c_str() : "no window could be made");
    return;
  }
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

}  // namespace

void install_quit_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
      std::fprintf(stderr, "Console events are not handled: %s\n",
                   vk::text::system_error_text(GetLastError()).c_str());
    }
    std::thread(run_session_window).detach();
  });
}

}  // namespace vorkel::lib
