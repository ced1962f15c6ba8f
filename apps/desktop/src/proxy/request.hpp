// Reading one request head byte by byte as the proxy accepts it: request line, header lines, the
// framing refusals and the size caps; and which of its headers go on to the sidecar. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/proxy_limits.hpp"

namespace vorkel::proxy {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

struct RequestHead {
  std::string method;
  std::string target;
  Headers headers;  // trimmed, duplicates kept, names as the client wrote them
  std::uint64_t content_length = 0;
  std::optional<std::string> origin;  // the last Origin header
  std::size_t origins = 0;            // how many Origin headers came: more than one is refused
  bool websocket = false;             // an Upgrade header equal to "websocket", any case
  bool expect_continue = false;       // an Expect header equal to "100-continue", any case
};

class HeadParser {
 public:
  enum class Status {
    need_more,    // feed more bytes
    complete,     // head() is ready; body_offset() is where the body (or read-ahead) starts
    drop,         // close without an answer
    bad_request,  // 400: framing that could be read two ways
    too_large,    // 431: over a cap
  };

  // `data` is everything read so far (it only ever grows); `eof` when the peer ended its stream or the
  // read failed. Lines already taken are not scanned again.
  Status feed(std::string_view data, bool eof);

  const RequestHead& head() const { return head_; }
  RequestHead take_head() { return std::move(head_); }
  std::size_t body_offset() const { return pos_; }

 private:
  Status take_line(std::string_view line);
  Status request_line(std::string_view line);
  Status header_line(std::string_view line);

  RequestHead head_;
  std::size_t pos_ = 0;
  bool have_request_line_ = false;
  std::size_t header_lines_ = 0;
};

// Shared text helpers (also used by the forwarding and the tunnel).
// Up to words.size() words of `s` split on runs of Unicode white space; how many were found.
std::size_t first_words(std::string_view s, std::span<std::string_view> words);
bool is_token(std::string_view s);
// Unsigned decimal with at most one leading "+"; anything else (or above 2^64-1) is 0.
std::uint64_t parse_content_length(std::string_view v);

// The client's headers as they go to the sidecar on the forwarding path, in order.
Headers forward_request_headers(const Headers& in, bool keep_host);
bool keeps_host(std::string_view target);

}  // namespace vorkel::proxy
