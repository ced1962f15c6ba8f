// The answers the proxy writes: their exact bytes, the CORS values, and which of the sidecar's headers
// reach the client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_server.hpp"
#include "request.hpp"

namespace vorkel::proxy {

struct Response {
  std::uint16_t status = 200;
  std::string reason;
  Headers headers;
  std::string body;
  std::shared_ptr<const std::string> shared_body;  // used instead of `body` when set
  std::shared_ptr<const MemoryFile> shared_file;   // shared_body's bytes in a memory file, when there is one

  std::string_view body_view() const { return shared_body ? std::string_view(*shared_body) : body; }
};

// Status line, Content-Length, Connection: close, the pairs, blank line.
std::string response_head(const Response& r);
// The standard reason phrase of a status code, or "" when it has none.
std::string_view reason_phrase(std::uint16_t status);

struct Cors {
  bool has_origin = false;
  std::string allow_origin;
  std::string allow_headers;
};
Cors cors_for(const RequestHead& head);

Response preflight_answer(const Cors& cors);
Response file_answer(const Cors& cors, FileAnswer file, bool head_only);
Response error_answer(const Cors& cors, std::string_view text);  // 502
Response busy_answer(const Cors& cors, std::string_view text);   // 503
Response forbidden_answer();                                      // 403
Response bad_request_answer();                                    // 400
Response header_too_large_answer();                               // 431
Response body_too_large_answer(const Cors& cors);                 // 413

// Allowed Host values (127.0.0.1 or localhost on our port) and origins.
bool host_allowed(std::string_view host, std::uint16_t port);

// The sidecar's answer headers as the client map yields them: names lower case, in order of first
// appearance, values of one name together.
using GroupedHeaders = std::vector<std::pair<std::string, std::vector<std::string>>>;
Response forward_answer(std::uint16_t status, const GroupedHeaders& upstream, std::string body,
                        std::string_view target, const Cors& cors);

}  // namespace vorkel::proxy
