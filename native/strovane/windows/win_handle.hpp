// An owned Win32 handle. Both "no handle" values (null and INVALID_HANDLE_VALUE) are kept as null.
#pragma once

#include <windows.h>

#include <utility>

namespace zyr_strovane {

class WinHandle {
 public:
  WinHandle() = default;
  explicit WinHandle(HANDLE handle) : value(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  WinHandle(WinHandle&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
  WinHandle& operator=(WinHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.value, nullptr));
    return *this;
  }
  WinHandle(const WinHandle&) = delete;
  WinHandle& operator=(const WinHandle&) = delete;
  ~WinHandle() { reset(); }

  HANDLE get() const { return value; }
  explicit operator bool() const { return value != nullptr; }
  HANDLE release() { return std::exchange(value, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (value != nullptr) CloseHandle(value);
    value = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }

 private:
  HANDLE value = nullptr;
};

// A manual-reset event, not signalled; null when the system has none to give.
inline WinHandle manual_event() { return WinHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

inline bool signalled(HANDLE handle) { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }

}  // namespace zyr_strovane
