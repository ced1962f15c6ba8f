// For tests that drive the system's windows and keyboard: whether windows can be made at all, a key
// combination as a hand presses it (SendInput), and a bounded run of the thread's messages.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <functional>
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

// Runs the thread's messages (only those of `window`, when given) until `done` holds, 60 s at most:
// a guard against a hang, not a timing. A failure names what did not come.
inline ::testing::AssertionResult pump_until(const char* what, const std::function<bool()>& done,
                                             HWND window = nullptr) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end)
      return ::testing::AssertionFailure() << what << " did not come within 60 s";
    MSG msg;
    if (::PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
      ::DispatchMessageW(&msg);
    } else {
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vk::testing
