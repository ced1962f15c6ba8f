/*
 * Builds the answers the proxy writes and turns them into an HTTP/1.1 head. Local answers
 * (preflight, file, error, busy, size and refusal codes) and forwarded sidecar answers carry CORS
 * headers derived by cors_for. Credentials and Vary are added only when the request had an Origin.
 * response_head writes the status, a Content-Length from the body, Connection: close and then the
 * headers, so every answer closes its connection. host_allowed accepts only loopback host names
 * that carry the proxy's own port.
 */
#include "response.hpp"

#include <vk/http.hpp>
#include <vk/text.hpp>

#include <algorithm>
#include <charconv>

namespace vorkel::proxy {

using vk::text::ascii_iequals;
using vk::text::ascii_istarts_with;

namespace {

// Vary is added because the allowed origin and headers echo the request, so a cache must key on
// them.
void add_credentials(Headers& h, const Cors& cors, std::string_view vary) {
  if (!cors.has_origin) return;
  h.push_back({"Access-Control-Allow-Credentials", "true"});
  h.push_back({"Vary", std::string(vary)});
}

// Values with control characters or bytes above 0x7E are left out of forwarded answers.
bool visible_ascii_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// These sidecar headers are replaced by the proxy's own framing, CORS and caching headers.
bool dropped_answer_header(std::string_view name) {
  for (std::string_view n : {"vary", "connection", "keep-alive", "cache-control", "content-length",
                             "transfer-encoding"}) {
    if (ascii_iequals(name, n)) return true;
  }
  return ascii_istarts_with(name, "access-control-");
}

}  // namespace

std::string response_head(const Response& r) {
  std::string out;
  out.reserve(128 + r.headers.size() * 48);
  // 24 bytes fit any 64-bit decimal, which has at most 20 digits.
  char num[24];
  out += "HTTP/1.1 ";
  out.append(num, std::to_chars(num, num + sizeof num, r.status).ptr);
  out += ' ';
  out += r.reason;
  out += "\r\nContent-Length: ";
  out.append(num, std::to_chars(num, num + sizeof num, r.body_view().size()).ptr);
  out += "\r\nConnection: close\r\n";
  for (const auto& h : r.headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string_view reason_phrase(std::uint16_t status) { return vk::http::reason_phrase(status); }

// With no Origin, both origin and headers are wildcards. With an Origin, it is echoed back, along
// with the requested headers or a fixed list when none were asked for.
Cors cors_for(const RequestHead& head) {
  Cors c;
  c.has_origin = head.origin.has_value();
  c.allow_origin = c.has_origin ? *head.origin : "*";
  if (!c.has_origin) {
    c.allow_headers = "*";
  } else {
    c.allow_headers = "Content-Type, Authorization, X-Requested-With, Cache-Control, Pragma";
    for (const auto& h : head.headers) {
      if (ascii_iequals(h.name, "access-control-request-headers")) {
        c.allow_headers = h.value;
        break;
      }
    }
  }
  return c;
}

Response preflight_answer(const Cors& cors) {
  Response r{204, "No Content", {}, {}, {}, {}};
  r.headers = {{"Access-Control-Allow-Origin", cors.allow_origin},
               {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, PATCH, OPTIONS, HEAD"},
               {"Access-Control-Allow-Headers", cors.allow_headers},
               {"Access-Control-Max-Age", "86400"}};
  add_credentials(r.headers, cors, "Origin, Access-Control-Request-Headers");
  return r;
}

Response file_answer(const Cors& cors, FileAnswer file, bool head_only) {
  Response r{200, "OK", {}, {}, {}, {}};
  r.headers = {{"Content-Type", std::string(file.content_type)},
               {"Cache-Control", "no-cache, no-store, must-revalidate"},
               {"Access-Control-Allow-Origin", cors.allow_origin}};
  add_credentials(r.headers, cors, "Origin");
  if (!head_only) {
    r.shared_body = std::move(file.bytes);
    r.shared_file = std::move(file.file);
  }
  return r;
}

Response error_answer(const Cors& cors, std::string_view text) {
  Response r{502, "Bad Gateway", {}, "Desktop proxy error: " + std::string(text), {}, {}};
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"Access-Control-Allow-Origin", cors.allow_origin},
               {"Access-Control-Allow-Headers", cors.allow_headers}};
  add_credentials(r.headers, cors, "Origin");
  return r;
}

Response busy_answer(const Cors& cors, std::string_view text) {
  // The busy answer keeps the error answer's headers and changes only the status, reason and body.
  Response r = error_answer(cors, text);
  r.status = 503;
  r.reason = "Service Unavailable";
  r.body = "Desktop proxy busy: " + std::string(text);
  return r;
}

Response forbidden_answer() { return Response{403, "Forbidden", {}, {}, {}, {}}; }
Response bad_request_answer() { return Response{400, "Bad Request", {}, {}, {}, {}}; }
Response header_too_large_answer() { return Response{431, "Request Header Fields Too Large", {}, {}, {}, {}}; }

Response body_too_large_answer(const Cors& cors) {
  Response r{413, "Content Too Large", {}, {}, {}, {}};
  r.headers = {{"Access-Control-Allow-Origin", cors.allow_origin},
               {"Access-Control-Allow-Headers", cors.allow_headers}};
  add_credentials(r.headers, cors, "Origin");
  return r;
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  // The split is at the last colon. The whole port must parse and equal ours, so "localhost:8080"
  // passes for port 8080, while "localhost" or "localhost:8080x" fail; an empty port fails in
  // from_chars before front() is read.
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  const std::string_view p = host.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (ec != std::errc() || end != p.data() + p.size() || p.front() == '+' || value != port) return false;
  return name == "127.0.0.1" || ascii_iequals(name, "localhost");
}

Response forward_answer(std::uint16_t status, const GroupedHeaders& upstream, std::string body,
                        std::string_view target, const Cors& cors) {
  Response r;
  r.status = status;
  r.headers.reserve(upstream.size() + 5);
  const std::string_view reason = reason_phrase(status);
  // A status with no known phrase gets "OK".
  r.reason = reason.empty() ? "OK" : std::string(reason);
  for (const auto& [name, values] : upstream) {
    if (dropped_answer_header(name)) continue;
    for (const auto& v : values) {
      if (visible_ascii_or_tab(v)) r.headers.push_back({name, v});
    }
  }
  // Plugin paths carrying the rev marker are cached for a year as immutable; others get no-store.
  // The sidecar's own Cache-Control has already been dropped above.
  if (target.starts_with("/plugins/")) {
    r.headers.push_back(
        {"Cache-Control", contains_rev_marker(target) ? "public, max-age=31536000, immutable" : "no-store"});
  }
  r.headers.push_back({"Access-Control-Allow-Origin", cors.allow_origin});
  r.headers.push_back({"Access-Control-Allow-Headers", cors.allow_headers});
  add_credentials(r.headers, cors, "Origin");
  r.body = std::move(body);
  return r;
}

}  // namespace vorkel::proxy
