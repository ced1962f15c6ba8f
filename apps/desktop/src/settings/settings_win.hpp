// The Windows save with the system's replace as a parameter, so that tests can answer the failures
// that wine's replace never gives.
#pragma once

#include <settings/settings.hpp>

#include <windows.h>

namespace vorkel::settings::win {

// ReplaceFileW's signature.
using ReplaceCall = BOOL(WINAPI*)(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags, LPVOID,
                                  LPVOID);

// As write_settings_file, with `replace` in place of ReplaceFileW.
vk::Result<void> write_settings_file_with(const SettingsFile& file, std::string_view contents, ReplaceCall replace);

}  // namespace vorkel::settings::win
