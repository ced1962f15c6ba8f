#include "no_runtime.hpp"

#include <desktop/config.hpp>

#include <vk/win32_text.hpp>

#include <windows.h>

#include <cstdio>

namespace vorkel::app {
namespace {

// A service or a session without a visible window station has no one to show a box to.
bool user_sees_desktop() {
  HWINSTA station = ::GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  return station != nullptr && ::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed) &&
         (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace

int no_runtime(const std::string& why) {
  const std::string line = std::string(config::product_name) + " cannot start: " + why;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  if (user_sees_desktop()) {
    auto text = vk::text::widen(line);
    auto title = vk::text::widen(config::product_name);
    if (text && title) ::MessageBoxW(nullptr, text->c_str(), title->c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  }
  return 101;
}

}  // namespace vorkel::app
