#include <vk/testing/page_server.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vk::testing {
namespace {

// A connection to the server on this machine, closed when dropped.
struct Connection {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit Connection(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Only a server that never answers meets this deadline.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(const std::string& bytes) {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Up to `n` bytes, fewer when the server closes first (or at the deadline).
  std::string read(std::size_t n = std::string::npos) {
    std::string out;
    char buf[4096];
    for (ssize_t got; out.size() < n && (got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0)) > 0;)
      out.append(buf, static_cast<std::size_t>(got));
    return out;
  }
  // Sends a GET for `target` and answers all the server wrote before it closed.
  std::string get(const std::string& target) {
    send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return read();
  }
};

// A browser opens connections it may never send on (a speculative one for a link, say), and a
// WebSocket stays open: while such ones are open, other connections are answered, and dropping the
// server does not wait for their clients.
TEST(PageServer, OpenConnectionsHoldUpNoOther) {
  std::unique_ptr<Connection> idle, socket;
  PageServer server;
  server.page("/page.html", "<p>hi");
  server.websocket_echo("/ws");
  idle = std::make_unique<Connection>(server.port());
  socket = std::make_unique<Connection>(server.port());
  // The example key of the WebSocket standard, and its answer.
  const std::string upgraded = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  socket->send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(socket->read(upgraded.size()), upgraded);

  const std::string answer = Connection(server.port()).get("/page.html");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n<p>hi")) << answer;
  const std::string report = "/report?%7B%22tag%22%3A%22t%22%2C%22v%22%3A1%7D";
  EXPECT_TRUE(Connection(server.port()).get(report).starts_with("HTTP/1.1 200 OK\r\n"));
  auto got = server.report("t");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["v"], 1);

  // "hi" in a masked text frame (a zero mask) comes back unmasked.
  socket->send(std::string("\x81\x82\0\0\0\0hi", 8));
  EXPECT_EQ(socket->read(4), "\x81\x02hi");
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/ws", "/page.html", report}));
}

}  // namespace
}  // namespace vk::testing
