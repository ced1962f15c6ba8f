// For tests that drive the system's windows and keyboard: whether windows can be made at all, and a
// key combination as a hand presses it (SendInput).
#pragma once

#include <windows.h>

#include <initializer_list>
#include <vector>

namespace vk::testing {

// Whether windows can be made here at all: wine without a display driver makes none.
inline bool windows_can_be_made() {
  HWND w = ::CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                             ::GetModuleHandleW(nullptr), nullptr);
  if (w == nullptr) return false;
  ::DestroyWindow(w);
  return true;
}

// Presses `keys` in order and releases them in reverse; answers whether the system took them all.
inline bool press_keys(std::initializer_list<WORD> keys) {
  std::vector<INPUT> input;
  const auto add = [&](WORD key, DWORD flags) {
    INPUT i{};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = key;
    i.ki.dwFlags = flags;
    input.push_back(i);
  };
  for (WORD key : keys) add(key, 0);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) add(*it, KEYEVENTF_KEYUP);
  return ::SendInput(static_cast<UINT>(input.size()), input.data(), sizeof(INPUT)) == input.size();
}

}  // namespace vk::testing
