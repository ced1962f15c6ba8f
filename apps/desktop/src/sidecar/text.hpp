// Small text helpers of the sidecar module.
#pragma once

#include <string>
#include <string_view>

namespace vorkel::sidecar {

bool is_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// One line for a log: control characters (C0, DEL, C1) as \n, \r, \t or \u00XX.
std::string escape_controls(std::string_view text);
// URL-safe Base64 without padding.
std::string base64url(const unsigned char* data, std::size_t size);

}  // namespace vorkel::sidecar
