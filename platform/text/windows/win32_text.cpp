/*
 * Converts text between UTF-8 and UTF-16 with the Win32 conversion calls, turns Windows error
 * codes into message text and error values, and builds quoted command lines. widen fails on
 * ill-formed UTF-8, while narrow passes no error flag and returns an empty string when the size
 * query gives nothing. system_error and last_system_error both go through system_error_text and
 * prefix an optional context. command_line quotes the program path as is and hands each argument
 * to append_argument, which escapes it for the C run time's splitting rules.
 */
#include <vk/win32_text.hpp>

#include <windows.h>

namespace vk::text {
namespace {

// One argument as the C run time splits it: backslashes are literal except before a quotation mark,
// where each doubles; the whole is quoted when empty or holding white space or a quotation mark.
void append_argument(std::wstring& out, std::wstring_view arg) {
  // An argument with none of these characters is passed unquoted, even when it holds backslashes,
  // because backslashes are literal unless a quotation mark follows.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    out += arg;
    return;
  }
  out += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes run before a quotation mark double, and one more escapes the mark: `a\"b` comes
    // out as `a\\\"b`.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    out += c;
    backslashes = 0;
  }
  // Trailing backslashes double because the closing quotation mark follows them: `C:\my dir\`
  // becomes `"C:\my dir\\"`.
  out.append(backslashes * 2, L'\\');
  out += L'"';
}

}  // namespace

vk::Result<std::wstring> widen(std::string_view utf8) {
  // Keeps empty input away from the size query, whose zero result would read as a failure.
  if (utf8.empty()) return std::wstring();
  const int in = static_cast<int>(utf8.size());
  // The first call, with no output buffer, only measures the result in UTF-16 units;
  // MB_ERR_INVALID_CHARS makes it fail on ill-formed UTF-8 instead of substituting.
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, nullptr, 0);
  if (n <= 0) return vk::error("text is not UTF-8");
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  const int in = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr, 0, nullptr, nullptr);
  // A zero or negative size from the query yields an empty string and skips the second call.
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, out.data(), n, nullptr, nullptr);
  return out;
}

std::string system_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates `buffer`, hence the LocalFree; n
  // counts the characters written, without the terminator.
  std::string text = n > 0 ? narrow(std::wstring_view(buffer, n)) : std::string();
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // A code with no system message still gives readable text, such as "Windows error 12345".
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

vk::Error system_error(unsigned long code, std::string_view context) {
  std::string text = system_error_text(code);
  if (!context.empty()) text = std::string(context) + ": " + text;
  return vk::windows_error(code, std::move(text));
}

// GetLastError must be read before any other call that could change it, so call this right after
// the failing call.
vk::Error last_system_error(std::string_view context) { return system_error(::GetLastError(), context); }

vk::Result<std::wstring> command_arguments(std::span<const std::wstring> args) {
  std::wstring out;
  for (const auto& arg : args) {
    // One argument with an embedded NUL fails the whole call.
    if (arg.find(L'\0') != std::wstring::npos) return vk::error("argument holds a NUL character");
    // Comparing addresses with the first element puts one space between arguments and none before
    // the first.
    if (&arg != args.data()) out += L' ';
    append_argument(out, arg);
  }
  return out;
}

vk::Result<std::wstring> command_line(std::wstring_view program, std::span<const std::wstring> args) {
  // The program path is quoted without escaping, so a quotation mark in it can't be represented;
  // the two-character view is needed so the NUL joins the search set instead of ending the
  // literal.
  if (program.find_first_of(std::wstring_view(L"\"\0", 2)) != std::wstring_view::npos) {
    return vk::error("program path holds a quotation mark or a NUL character");
  }
  VK_TRY_ASSIGN(const std::wstring rest, command_arguments(args));
  std::wstring out = L"\"";
  out += program;
  out += L'"';
  // With no arguments the command line is only the quoted program.
  if (!args.empty()) out += L' ' + rest;
  return out;
}

}  // namespace vk::text
