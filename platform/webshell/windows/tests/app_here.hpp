// For the tray and menu tests: a Win32 app whose main thread is the test's own, so its calls run in
// place and no loop is needed; and keys for a popup menu's own loop.
#pragma once

#include "fake_engine.hpp"

#include <webshell/app.hpp>
#include <webshell/win32.hpp>

#include <windows.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace webshell::windows::testing {

// Null when the build failed.
inline AppHandle app_here(std::optional<RgbaImage> default_icon = std::nullopt) {
  Builder builder(backend_with(std::make_shared<FakeEngine>()));
  Context ctx;
  ctx.package = {"Vorkel", "1.0.8", "com.example.vorkel.wintest", "", ""};
  ctx.app_scheme = "zyr";
  ctx.default_window_icon = std::move(default_icon);
  auto app = builder.build(std::move(ctx));
  return app ? app.value() : nullptr;
}

// A hidden top-level window of the test's thread, to own menus.
struct OwnerWindow {
  HWND handle = ::CreateWindowExW(0, L"STATIC", L"menu owner", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
  ~OwnerWindow() { ::DestroyWindow(handle); }
};

// Keys a popup menu reads from the thread's queue once its loop runs: queued before it opens, they
// drive it with no waiting. VK_RETURN picks the highlighted item.
inline void queue_keys(HWND to, std::initializer_list<UINT> keys) {
  for (UINT key : keys) ::PostMessageW(to, WM_KEYDOWN, key, 0);
}

// Takes what is left of queued keys off the queue; answers how many there were.
inline int drop_queued_keys() {
  int left = 0;
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) ++left;
  return left;
}

}  // namespace webshell::windows::testing
