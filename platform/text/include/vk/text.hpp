// UTF-8 checks, Unicode trimming and base64url: the one copy the whole tree uses. Pure functions,
// thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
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

// URL-safe Base64 without padding.
std::string base64url(std::span<const unsigned char> bytes);

// A path as UTF-8 text: its bytes on POSIX, converted from UTF-16 on Windows.
std::string path_utf8(const std::filesystem::path& path);

}  // namespace vk::text
