// Text at the edge of Win32 calls: UTF-8 to and from UTF-16, the system's error texts, and command
// lines that the C run time and CommandLineToArgvW split back into the same arguments. Windows only;
// pure functions, thread-safe.
#pragma once

#include <vk/result.hpp>

#include <span>
#include <string>
#include <string_view>

namespace vk::text {

// Fails on bytes that are not UTF-8.
vk::Result<std::wstring> widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// The system's text for a Win32 error code, without its trailing line break.
std::string system_error_text(unsigned long code);
// A Win32 error code (or an HRESULT) as an OS error: its text, after `context` and ": " when there is
// one. The second takes GetLastError's code; call it before anything else that may set it.
vk::Error system_error(unsigned long code, std::string_view context = {});
vk::Error last_system_error(std::string_view context = {});

// `program` quoted as the first word (no escapes: the run time reads it up to the closing quote),
// then each argument quoted where it needs it. Fails on a NUL anywhere or a quotation mark in
// `program`, which no file name holds.
vk::Result<std::wstring> command_line(std::wstring_view program, std::span<const std::wstring> args);
// The arguments alone, each quoted where it needs it and split by one space (the parameters of a
// program the shell starts). Fails on a NUL anywhere.
vk::Result<std::wstring> command_arguments(std::span<const std::wstring> args);

}  // namespace vk::text
