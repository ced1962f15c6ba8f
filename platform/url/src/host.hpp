// Host parsing shared by the URL parser: domains (IDNA), IPv4 in all its spellings, IPv6, opaque hosts.
#pragma once

#include <string>
#include <string_view>

#include "vk/result.hpp"
#include "vk/url.hpp"

namespace vk::url::detail {

inline constexpr const char* kEmptyHost = "empty host";
inline constexpr const char* kIdnaError = "invalid international domain name";
inline constexpr const char* kInvalidPort = "invalid port number";
inline constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
inline constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
inline constexpr const char* kInvalidDomainChar = "invalid domain character";
inline constexpr const char* kRelativeWithoutBase = "relative URL without a base";
inline constexpr const char* kRelativeCannotBeABase = "relative URL with a cannot-be-a-base base";
inline constexpr const char* kTooLong = "URLs more than 4 GB are not supported";

struct Host {
  HostKind kind = HostKind::none;
  std::string text;  // serialized form
};

// `input` is the raw host text between "//"/"@" and the port or path; not_special selects opaque hosts.
Result<Host> parse_host(std::string_view input, bool not_special);

// Percent-encoding helpers shared with the parser.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };
bool in_encode_set(unsigned char c, EncodeSet set);
void percent_encode_byte(std::string& out, unsigned char c);
inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (in_encode_set(c, set)) {
    percent_encode_byte(out, c);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

}  // namespace vk::url::detail
