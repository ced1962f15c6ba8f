// The hidden and visible windows the backend makes for itself: a class registered per kind, and the
// object that serves a window found again in its window procedure. Internal.
#pragma once

#include <windows.h>

namespace webshell::windows {

// Registers the class `name` of this program, its messages going to `proc`; `dress` may fill the
// class's other fields first. Answers the class's atom, 0 when the system refused it. Called once
// a class (a function-local static), as a class stays registered until the program ends.
template <class Dress>
ATOM register_window_class(const wchar_t* name, WNDPROC proc, Dress&& dress) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = name;
  dress(wc);
  return ::RegisterClassExW(&wc);
}

inline ATOM register_window_class(const wchar_t* name, WNDPROC proc) {
  return register_window_class(name, proc, [](WNDCLASSEXW&) {});
}

// In a window procedure: the object given to CreateWindowExW as its last argument, kept in the
// window's user data from WM_NCCREATE on; nullptr before, and after the object took itself out.
template <class T>
T* window_object(HWND window, UINT message, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    ::SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
  }
  return reinterpret_cast<T*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

}  // namespace webshell::windows
