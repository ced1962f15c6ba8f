// WHATWG URL parsing and serialization.
//
// parse() turns text (optionally against a base URL) into a Url whose accessors give the serialized parts
// the way the URL Standard's API does. Failures carry one of these texts: "empty host", "invalid
// international domain name", "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "relative URL without a base", "relative URL with a cannot-be-a-base base",
// "URLs more than 4 GB are not supported".
//
// Thread-safe: parse() keeps no state; a Url is an immutable value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vk/result.hpp"

namespace vk::url {

enum class HostKind {
  none,    // no host at all (e.g. "mailto:x", "about:blank")
  domain,  // a domain name, after IDNA and lower-casing
  ipv4,
  ipv6,
  opaque,  // host of a non-special scheme, kept percent-encoded
  empty,   // present but empty (e.g. "file:///x", "foo:///x")
};

class Url {
 public:
  const std::string& href() const { return href_; }
  const std::string& scheme() const { return scheme_; }
  std::string protocol() const { return scheme_ + ":"; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;            // hostname plus ":port" when a port is set
  const std::string& hostname() const { return host_; }  // "[...]" for IPv6
  std::string port() const;            // "" when absent or the scheme's default
  std::optional<uint16_t> port_number() const { return port_; }
  std::optional<uint16_t> port_or_default() const;
  std::string pathname() const;
  std::string search() const;          // "?query", or "" when the query is absent or empty
  std::string hash() const;            // "#fragment", or "" when absent or empty
  std::string origin() const;          // "null" for an opaque origin
  HostKind host_kind() const { return host_kind_; }
  bool cannot_be_a_base() const { return opaque_path_; }

  bool is_special() const;

 private:
  friend class Parser;
  Url() = default;
  void serialize();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::none;
  std::string host_;  // serialized host
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one item holding the whole path when opaque_path_
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The scheme's default port: 80 http/ws, 443 https/wss, 21 ftp; none for every other scheme.
std::optional<uint16_t> default_port(std::string_view scheme);

Result<Url> parse(std::string_view input, const Url* base = nullptr);

}  // namespace vk::url
