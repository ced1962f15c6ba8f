// Owned Win32 handles and the events the pipe transport waits on.
#pragma once

#include <vk/win32_handle.hpp>

#include <windows.h>

namespace zyr_strovane {

using WinHandle = vk::win32::Handle;

// A manual-reset event, not signalled; null when the system has none to give.
inline WinHandle manual_event() { return WinHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

inline bool signalled(HANDLE handle) { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }

}  // namespace zyr_strovane
