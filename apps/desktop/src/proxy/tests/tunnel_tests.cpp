// The WebSocket tunnel: the rewritten upgrade request and raw relaying both ways, half-closes included.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "request.hpp"
#include "tunnel.hpp"
#include "support.hpp"

namespace vorkel::proxy {
namespace {

using test::RunningProxy;
using test::ScriptedUpstream;

RequestHead head_of(std::string_view bytes) {
  HeadParser p;
  EXPECT_EQ(p.feed(bytes, false), HeadParser::Status::complete);
  return p.take_head();
}

TEST(TunnelHead, Rewrites) {
  const struct {
    const char* name;
    const char* request;
    const char* sent;
  } cases[] = {
      {"no cookie: the session cookie alone, last",
       "GET /ws HTTP/1.0\r\nHost: 127.0.0.1:7\r\nOrigin: http://127.0.0.1:7\r\nReferer: x\r\nSec-Fetch-Site: same\r\n"
       "Sec-WebSocket-Key: k==\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:9\r\nOrigin: http://127.0.0.1:9\r\nSec-WebSocket-Key: k==\r\n"
       "Upgrade: websocket\r\nConnection: Upgrade\r\nCookie: zyr-desktop-session=SEC\r\n\r\n"},
      {"each client cookie carries the session cookie first",
       "POST /api/ws?x=1 HTTP/1.1\r\ncookie: a=1\r\nUpgrade: WebSocket\r\nCookie: b=2\r\nContent-Length: 4\r\n\r\n",
       "POST /api/ws?x=1 HTTP/1.1\r\nCookie: zyr-desktop-session=SEC; a=1\r\nUpgrade: WebSocket\r\n"
       "Cookie: zyr-desktop-session=SEC; b=2\r\nContent-Length: 4\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunnel_head(head_of(c.request), "127.0.0.1:9", "zyr-desktop-session=SEC"), c.sent) << c.name;
  }
}

// Upstream script: records the upgrade request, accepts it, then echoes; at the client's end of stream it
// sends a last word and closes.
void echo_upstream(int fd, ScriptedUpstream& self) {
  std::string in;
  char buf[8192];
  while (in.find("\r\n\r\n") == std::string::npos) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
  }
  self.record(in);
  test::send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    test::send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  test::send_all(fd, "bye");
  test::shut_send(fd);
}

constexpr const char* kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: {O}\r\nCookie: a=1\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
constexpr std::string_view k101 = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

TEST(Tunnel, EchoBothWaysAndClientHalfClose) {
  ScriptedUpstream upstream(echo_upstream);
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  const int fd = test::connect_to(proxy.port());
  // The first frame rides in the same packet as the upgrade request; the sidecar gets it after its 101.
  test::send_all(fd, proxy.fill(kUpgrade) + "first");
  EXPECT_EQ(test::read_exactly(fd, k101.size() + 5), std::string(k101) + "first");
  const std::string big(100000, 'z');  // more than both relay buffers
  test::send_all(fd, big);
  EXPECT_EQ(test::read_exactly(fd, big.size()), big);
  test::shut_send(fd);
  // The upstream still answers after our end of stream, then closes.
  EXPECT_EQ(test::read_to_eof(fd), "bye");
  test::close_fd(fd);
  const std::string u = "127.0.0.1:" + std::to_string(upstream.port());
  EXPECT_EQ(upstream.wait_record(0),
            "GET /ws HTTP/1.1\r\nHost: " + u + "\r\nOrigin: http://" + u + "\r\nCookie: zyr-desktop-session=" +
                std::string(test::kSecret) + "; a=1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

TEST(Tunnel, UpstreamHalfCloseStillCarriesTheClientsBytes) {
  ScriptedUpstream upstream([](int fd, ScriptedUpstream& self) {
    std::string head = ScriptedUpstream::read_request(fd);
    test::send_all(fd, "HTTP/1.1 101 Switching Protocols\r\n\r\nlast");
    test::shut_send(fd);
    self.record(test::read_to_eof(fd));  // what the client sends after our end of stream
  });
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  const int fd = test::connect_to(proxy.port());
  test::send_all(fd, proxy.fill(kUpgrade));
  EXPECT_EQ(test::read_to_eof(fd), "HTTP/1.1 101 Switching Protocols\r\n\r\nlast");
  test::send_all(fd, "late words");
  test::shut_send(fd);
  EXPECT_EQ(upstream.wait_record(0), "late words");
  test::close_fd(fd);
}

// Any answer but 101 is relayed as it is, as far as its own framing goes, and the connection is
// closed: it never becomes a tunnel, so a request sent behind the upgrade never reaches the sidecar.
TEST(Tunnel, OnlyA101MakesATunnel) {
  const struct {
    const char* name;
    std::string answer;
    bool sidecar_closes;
  } cases[] = {
      {"refusal with a length", "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope", false},
      {"chunked answer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
      {"answer without a length, ended by the close", "HTTP/1.1 400 Bad Request\r\n\r\nno upgrade here", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream upstream(ScriptedUpstream::answering(c.answer, c.sidecar_closes));
    RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
    const std::string pipelined = "GET /api/secret HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(test::exchange(proxy.port(), proxy.fill(kUpgrade) + pipelined), c.answer);
    // Recorded before it answered: the upgrade request, and nothing sent behind it.
    const auto records = upstream.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].starts_with("GET /ws HTTP/1.1\r\n")) << records[0];
    EXPECT_EQ(records[0].find("/api/secret"), std::string::npos) << records[0];
  }
}

// An upgrade's declared body goes with its head, whether it came with it or after it, for a sidecar that
// reads a request's body before it answers; what the client sent past the body reaches the sidecar
// only after a 101. A chunked upgrade is refused before anything is sent.
TEST(Tunnel, TheDeclaredBodyGoesWithTheHeadTheRestAfterA101) {
  const struct {
    const char* name;
    std::vector<std::string> sends;  // the client's pieces after the head, in order
    const char* answer;              // the sidecar's, once it has read the body
  } cases[] = {
      {"body and a frame with the head", {"0123456789frame"}, "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
      {"body in pieces after the head, then a frame", {"0123", "456789", "frame"},
       "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
      {"refused after the body: the frame never goes", {"0123456789frame"},
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 2\r\n\r\nno"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = c.answer;
    const bool tunnels = answer.starts_with("HTTP/1.1 101");
    ScriptedUpstream upstream([&](int fd, ScriptedUpstream& self) {
      self.record(ScriptedUpstream::read_request(fd));
      test::send_all(fd, answer);
      if (!tunnels) return test::shut_send(fd);
      self.record(test::read_exactly(fd, 5));
    });
    RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
    const int fd = test::connect_to(proxy.port());
    const std::string upgrade = proxy.fill("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nUpgrade: websocket\r\nContent-Length: 10\r\n\r\n");
    if (c.sends.size() == 1) {
      test::send_all(fd, upgrade + c.sends[0]);
    } else {
      test::send_all(fd, upgrade);
      for (const auto& piece : c.sends) test::send_all(fd, piece);
    }
    const std::string sent = upstream.wait_record(0);
    EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), "0123456789");
    if (tunnels) {
      EXPECT_EQ(test::read_exactly(fd, answer.size()), answer);
      EXPECT_EQ(upstream.wait_record(1), "frame");
    } else {
      EXPECT_EQ(test::read_to_eof(fd), answer);
      EXPECT_EQ(upstream.records().size(), 1u);
    }
    test::close_fd(fd);
  }
}

// What the client sends while its upgrade waits for the sidecar reaches the sidecar after the 101, in
// order, however much of it the proxy had to take in meanwhile to watch for the client leaving.
TEST(Tunnel, BytesSentWhileTheUpgradeWaitsFollowThe101) {
  std::string later;
  for (std::size_t i = 0; later.size() < 100 * 1024; ++i) later += std::to_string(i) + ",";
  const std::string sent = "first," + later;
  std::promise<void> go;
  auto answer_now = go.get_future().share();
  ScriptedUpstream upstream([&](int fd, ScriptedUpstream& self) {
    self.record(ScriptedUpstream::read_request(fd));
    answer_now.wait();
    test::send_all(fd, k101);
    self.record(test::read_exactly(fd, sent.size()));
  });
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  const int fd = test::connect_to(proxy.port());
  test::send_all(fd, proxy.fill(kUpgrade) + "first,");
  upstream.wait_record(0);
  test::send_all(fd, later.substr(0, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for the watch to take some
  test::send_all(fd, later.substr(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  go.set_value();
  EXPECT_EQ(test::read_exactly(fd, k101.size()), k101);
  EXPECT_EQ(upstream.wait_record(1), sent);
  test::close_fd(fd);
}

TEST(Tunnel, AChunkedUpgradeIsRefused) {
  ScriptedUpstream upstream(echo_upstream);
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  const std::string answer = test::exchange(
      proxy.port(), proxy.fill("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nUpgrade: websocket\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_EQ(upstream.connections(), 0);
}

// Interim answers before the final one reach the client as they are; a 101 after them still opens the
// tunnel, another final answer is relayed and closes.
TEST(Tunnel, InterimAnswersArePassedOnAndTheFinalOneAwaited) {
  const std::string k100 = "HTTP/1.1 100 Continue\r\n\r\n";
  const struct {
    const char* name;
    std::vector<std::string> answers;  // each sent on its own
    bool tunnels;
  } cases[] = {
      {"100 then 101", {k100, std::string(k101)}, true},
      {"102 and 103 with headers, then 101",
       {"HTTP/1.1 102 Processing\r\n\r\n", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n",
        std::string(k101)},
       true},
      {"100 and 101 in one piece", {k100 + std::string(k101)}, true},
      {"100 then a refusal", {k100, "HTTP/1.1 403 Forbidden\r\nContent-Length: 1\r\n\r\nx"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string all;
    for (const auto& a : c.answers) all += a;
    ScriptedUpstream upstream([&](int fd, ScriptedUpstream& self) {
      ScriptedUpstream::read_request(fd);
      for (const auto& a : c.answers) test::send_all(fd, a);
      if (!c.tunnels) return test::shut_send(fd);
      self.record(test::read_exactly(fd, 4));
      test::send_all(fd, "pong");
    });
    RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
    const int fd = test::connect_to(proxy.port());
    test::send_all(fd, proxy.fill(kUpgrade) + "ping");
    if (c.tunnels) {
      EXPECT_EQ(test::read_exactly(fd, all.size() + 4), all + "pong");
      EXPECT_EQ(upstream.wait_record(0), "ping");
    } else {
      EXPECT_EQ(test::read_to_eof(fd), all);
    }
    test::close_fd(fd);
  }
}

TEST(Tunnel, DownSidecarClosesSilently) {
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(test::closed_port()));
  EXPECT_EQ(test::exchange(proxy.port(), proxy.fill(kUpgrade)), "");
}

TEST(Tunnel, ForeignOriginIsRefusedBeforeTunnelling) {
  ScriptedUpstream upstream(echo_upstream);
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  std::string request = test::replace_all(proxy.fill(kUpgrade), proxy.fill("Origin: {O}"), "Origin: http://evil.example");
  EXPECT_EQ(test::exchange(proxy.port(), request),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(upstream.connections(), 0);
}

}  // namespace
}  // namespace vorkel::proxy
