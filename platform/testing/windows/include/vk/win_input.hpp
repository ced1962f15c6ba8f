// For tests that type on the system's keyboard (SendInput): a key combination as a hand presses it.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <vector>

namespace vk::testing {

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
