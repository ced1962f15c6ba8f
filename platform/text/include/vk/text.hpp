// UTF-8 checks, Unicode trimming, base64url, ASCII case rules and Windows device names: the one copy
// the whole tree uses. Pure functions, thread-safe.
#pragma once

#include <vk/result.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::text {

// Well-formed UTF-8: no overlong forms, surrogates, values above U+10FFFF or cut sequences. Runs on
// every sidecar line and proxy request, so runs of ASCII are checked a word at a time.
bool is_utf8(std::string_view bytes);

// Length (1 to 4) of the well-formed UTF-8 sequence that begins `bytes`; 0 when it is ill-formed or
// `bytes` is empty.
std::size_t utf8_sequence_length(std::string_view bytes);

// Replaces each maximal ill-formed subpart with U+FFFD, as the Unicode and WHATWG decoders do.
std::string to_utf8_lossy(std::string_view bytes);

// Byte length of the Unicode White_Space character (tab to CR, blank, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) that begins or ends `text`, or 0.
std::size_t leading_space(std::string_view text);
std::size_t trailing_space(std::string_view text);

// Trims Unicode White_Space at both ends. Any bytes may come in; only whole characters are trimmed.
std::string_view trim(std::string_view text);

// ASCII letters only: protocol names (HTTP header names, schemes, key names) are ASCII, and a
// locale's rules (a Turkish dotless i) must not change how they compare. Inline: the proxy compares
// header names with them on every request.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}
constexpr bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// Whether Windows takes the file name for a device whatever folder it is in: CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, COM1-9 and LPT1-9 (also with a superscript 1, 2 or 3), in any case, with any
// extension and with blanks before it. A name that is one gets a prefix before it is written.
bool is_windows_device_name(std::string_view name);

// URL-safe Base64 without padding.
std::string base64url(std::span<const unsigned char> bytes);

// A path as UTF-8 text: its bytes on POSIX, converted from UTF-16 on Windows with U+FFFD in place of
// an unpaired surrogate. Never fails.
std::string path_utf8(const std::filesystem::path& path);

// The path that UTF-8 text names: its bytes on POSIX; on Windows converted to UTF-16, with U+FFFD in
// place of ill-formed bytes (a plain std::filesystem::path would read the text in the ANSI code page).
std::filesystem::path utf8_path(std::string_view text);

// The system's own text for error `value` of the category named `category`, where the run time's text
// would not be UTF-8: on Windows the system's codes (category "system"), which the C++ and Boost run
// times word in the ANSI code page. None elsewhere.
std::optional<std::string> system_code_text(std::string_view category, int value);

// The text of an error code, UTF-8 on every system: a std::error_code or Boost's (which Asio and
// Beast give).
template <class Code>
  requires requires(const Code& c) {
    std::string_view(c.category().name());
    c.value();
    c.message();
  }
std::string system_error_text(const Code& code) {
  if (auto text = system_code_text(code.category().name(), code.value())) return *std::move(text);
  return code.message();
}

// Whose numbers an error code's are: errno's (the generic category, and the system's off Windows), the
// Windows codes (the system's there), or none the system gave.
template <class Code>
vk::ErrorDomain code_domain(const Code& code) {
  const std::string_view category = code.category().name();
#ifdef _WIN32
  if (category == "system") return vk::ErrorDomain::windows;
#endif
  if (category == "system" || category == "generic") return vk::ErrorDomain::errno_value;
  return vk::ErrorDomain::none;
}

// An error code as an Error, its text after `context` and ": " when there is one: an OS error with the
// code's value and domain when the code is the system's, else the text alone.
template <class Code>
  requires requires(const Code& c) { system_error_text(c); }
vk::Error system_error(const Code& code, std::string_view context = {}) {
  std::string text = system_error_text(code);
  if (!context.empty()) text = std::string(context) + ": " + text;
  if (const auto domain = code_domain(code); domain != vk::ErrorDomain::none) {
    return vk::os_error(domain, code.value(), std::move(text));
  }
  return vk::error(std::move(text));
}

}  // namespace vk::text
