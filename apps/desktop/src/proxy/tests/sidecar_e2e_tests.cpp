// Through the reference sidecar (a real Node.js HTTP server behind the session cookie, RFC 6455 echo).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support.hpp"

#include <vk/testing/child.hpp>

namespace vorkel::proxy {
namespace {

using test::RunningProxy;

// The reference sidecar, authenticated with the test secret; its URL comes from its ready line.
class ReferenceSidecar {
 public:
  // Starts node on the host script under VK_SOURCE_DIR, or under the current folder when that is
  // unset. It then writes the auth line carrying the test secret and reads output lines until one
  // mentions "ready" and carries a url field. If output ends first, it throws.
  ReferenceSidecar() {
    const char* root = std::getenv("VK_SOURCE_DIR");
    child_.emplace(std::vector<std::string>{"node", std::string(root ? root : ".") + "/apps/desktop-host/lib/index.js",
                                            "--stdio-ipc", "host", "project", "runtime"});
    child_->write("{\"secret\":\"" + std::string(test::kSecret) + "\",\"type\":\"desktop-auth\"}\n");
    while (auto line = child_->read_line()) {
      const auto at = line->find("\"url\":\"");
      if (line->find("\"ready\"") != std::string::npos && at != std::string::npos) {
        // The offset 7 skips the seven characters of "url":" and the URL runs up to the next
        // quote.
        url_ = line->substr(at + 7, line->find('"', at + 7) - at - 7);
        return;
      }
    }
    throw std::runtime_error("the reference sidecar sent no ready line");
  }
  const std::string& url() const { return url_; }
  // Releases the child handle; SidecarGoneGives502 uses this to take the sidecar away while the
  // proxy keeps running.
  void stop() { child_.reset(); }

 private:
  std::optional<vk::testing::Child> child_;
  std::string url_;
};

// Both split at the first blank line; the head keeps its closing CRLFCRLF.
std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }
std::string head_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 4); }

// A client frame: FIN, opcode, masked as clients must.
std::string client_frame(unsigned char opcode, std::string_view payload) {
  // The first byte sets FIN (0x80) with the opcode, and the length byte also carries the mask bit.
  // Lengths below 126 fit inline, lengths up to 65535 follow 126 as two big-endian bytes, and
  // larger ones follow 127 as eight: 70000 takes the eight-byte form.
  std::string f(1, static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8), f += static_cast<char>(n & 255);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 255);
  }
  // A fixed masking key: payload byte i is XORed with key byte i mod 4.
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i & 3]);
  return f;
}

// The server's unmasked frame for the same payload.
std::string server_frame(unsigned char opcode, std::string_view payload) {
  // The same length encoding with no mask bit and no key, so "hello" is 2 + 5 = 7 bytes, the count
  // the echo test reads.
  std::string f(1, static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8), f += static_cast<char>(n & 255);
  } else {
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 255);
  }
  return f + std::string(payload);
}

// sidecar is declared before proxy, so its URL exists when the proxy is built, and the proxy is
// destroyed first. get substitutes {P} and {O}, then reads until the connection ends.
class ThroughReferenceSidecar : public ::testing::Test {
 protected:
  ReferenceSidecar sidecar;
  RunningProxy proxy{sidecar.url()};
  std::string get(std::string request) { return test::exchange(proxy.port(), proxy.fill(std::move(request))); }
};

// The request carries a client cookie, Origin, Referer and Sec-Fetch. The echoed head must show
// only the session cookie with the secret, the custom header and the 5-byte body. The answer must
// allow the frontend origin.
TEST_F(ThroughReferenceSidecar, ForwardsWithTheSessionCookieOnly) {
  const std::string answer = get(
      "POST /api/echo?x=1 HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: {O}\r\nReferer: {O}/\r\nCookie: a=1\r\n"
      "Sec-Fetch-Mode: cors\r\nX-Keep: yes\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  const std::string body = body_of(answer);
  EXPECT_NE(body.find("\"Cookie\",\"zyr-desktop-session=" + std::string(test::kSecret) + "\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"X-Keep\",\"yes\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"bodyLength\":5"), std::string::npos) << body;
  for (const char* gone : {"a=1", "Referer", "Origin", "Sec-Fetch"}) EXPECT_EQ(body.find(gone), std::string::npos) << gone;
  EXPECT_NE(head_of(answer).find("Access-Control-Allow-Origin: " + proxy.fill("{O}")), std::string::npos);
}

// Both set-cookie lines pass in order, the listed answer headers are absent, and
// Access-Control-Allow-Origin appears at most once. The 302 reaches the client unfollowed, and
// bodies of several megabytes pass both ways.
TEST_F(ThroughReferenceSidecar, AnswerHeadersRedirectsAndLargeBodies) {
  const std::string headers = head_of(get("GET /api/headers HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n"));
  EXPECT_NE(headers.find("set-cookie: a=1; Path=/\r\nset-cookie: b=2; Path=/\r\n"), std::string::npos) << headers;
  for (const char* gone : {"cache-control", "access-control-expose", "vary", "x-test", "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Origin"}) {
    EXPECT_EQ(headers.find(gone), std::string::npos) << gone << "\n" << headers;
  }
  EXPECT_TRUE(get("GET /api/redirect HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n").starts_with("HTTP/1.1 302 Found\r\n"));
  const std::string big = get("GET /api/big?size=3000000 HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n");
  EXPECT_NE(big.find("Content-Length: 3000000\r\n"), std::string::npos);
  EXPECT_EQ(body_of(big), std::string(3000000, 'a'));
  const std::string up = get("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: 2000000\r\n\r\n" +
                             std::string(2000000, 'u'));
  EXPECT_NE(up.find("\"bodyLength\":2000000"), std::string::npos) << head_of(up);
}

// Opens a tunnel to the echo; the 101's head as read.
std::string open_echo(const RunningProxy& proxy, int& fd) {
  // The head is read one byte at a time, so no frame byte that follows the 101 is consumed. If the
  // connection ends early, the partial head is returned.
  fd = test::connect_to(proxy.port());
  test::send_all(fd, proxy.fill("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: {O}\r\nCookie: a=1\r\n"
                                "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    const std::string c = test::read_exactly(fd, 1);
    if (c.empty()) break;
    head += c;
  }
  return head;
}

// The 70000-byte binary frame uses the 64-bit length form. Close code 0x03E8 is 1000; after
// echoing it the connection ends, so read_to_eof returns exactly that frame.
TEST_F(ThroughReferenceSidecar, WebSocketEchoBothWaysThenClose) {
  int fd = -1;
  // Accepted only with the session cookie the tunnel added; the accept value is the sidecar's business.
  const std::string head = open_echo(proxy, fd);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  test::send_all(fd, client_frame(0x1, "hello"));
  EXPECT_EQ(test::read_exactly(fd, 7), server_frame(0x1, "hello"));
  const std::string large(70000, 'w');
  test::send_all(fd, client_frame(0x2, large));
  const std::string echoed = server_frame(0x2, large);
  EXPECT_EQ(test::read_exactly(fd, echoed.size()), echoed);
  test::send_all(fd, client_frame(0x8, "\x03\xE8"));
  EXPECT_EQ(test::read_to_eof(fd), server_frame(0x8, "\x03\xE8"));
  ::close(fd);
}

// A client that goes without a close frame: the sidecar closes its side too, so the tunnel ends.
TEST_F(ThroughReferenceSidecar, WebSocketClientGoneWithoutACloseFrameEndsTheTunnel) {
  int fd = -1;
  ASSERT_TRUE(open_echo(proxy, fd).starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
  ::shutdown(fd, SHUT_WR);
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // the end, not the read time-out
  ::close(fd);
}

// The sidecar's 403 must arrive byte for byte.
TEST_F(ThroughReferenceSidecar, RefusedUpgradeReachesTheClient) {
  EXPECT_EQ(get("GET /ws/refuse HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: x==\r\nSec-WebSocket-Version: 13\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Once the sidecar stops, the proxy answers 502 with a body that names the sidecar URL and the
// path.
TEST_F(ThroughReferenceSidecar, SidecarGoneGives502) {
  EXPECT_TRUE(get("GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  sidecar.stop();
  const std::string answer = get("GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
  EXPECT_TRUE(body_of(answer).starts_with("Desktop proxy error: request to " + sidecar.url() + "/api/echo failed: "))
      << answer;
}

}  // namespace
}  // namespace vorkel::proxy
