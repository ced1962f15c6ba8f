// The Windows start of a setup program, with its two system calls as parameters so that tests can
// answer ERROR_ELEVATION_REQUIRED, which wine never does.
#pragma once

#include <vk/result.hpp>

#include <windows.h>
// After windows.h, which leaves it out when WIN32_LEAN_AND_MEAN is set.
#include <shellapi.h>

#include <filesystem>

namespace webshell::updater::win {

// ERROR_ELEVATION_REQUIRED, which mingw-w64's headers lack.
inline constexpr DWORD elevation_required = 740;

struct StartCalls {
  // Starts `path` directly: 0 or the system's error code; an error for what failed before the call.
  vk::Result<DWORD> (*create)(const std::wstring& path);
  // Starts through the system's elevation prompt; 0 or the system's error code.
  DWORD (*elevate)(SHELLEXECUTEINFOW& info);
};

StartCalls system_calls();

// As start_program, with `calls` in place of the system's.
vk::Result<void> start_program_with(const std::filesystem::path& program, const StartCalls& calls);

}  // namespace webshell::updater::win
