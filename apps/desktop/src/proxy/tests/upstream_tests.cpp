// The upstream client against a scripted sidecar: when a request may go out twice, and when a
// connection may serve the next request.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>


#include <atomic>
#include <chrono>
#include <thread>

#include "support.hpp"
#include "upstream.hpp"

namespace vorkel::proxy {
namespace {

namespace asio = boost::asio;
using test::ScriptedUpstream;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The client on a loop of the test's own, driven one request at a time.
class Client {
 public:
  explicit Client(std::uint16_t port, ProxyLimits limits = {})
      : limits_(limits), client_(io_.get_executor(), *parse_sidecar_url("http://127.0.0.1:" + std::to_string(port)), limits_) {}
  ~Client() {
    client_.close_all();
    io_.poll();
  }

  vk::Result<UpstreamAnswer> send(std::string method, std::string target = "/api/x", std::string body = {}) {
    std::optional<vk::Result<UpstreamAnswer>> out;
    io_.restart();  // a run that ran out of work stopped it
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { out.emplace(co_await client_.send(method, target, {}, body)); },
                   asio::detached);
    while (!out) io_.run_one();
    return std::move(*out);
  }
  // Lets the pool see what the sidecar did meanwhile.
  void settle(std::chrono::milliseconds d) {
    io_.restart();
    io_.run_for(d);
  }
  std::size_t idle() { return client_.idle_connections(); }

 private:
  asio::io_context io_;
  ProxyLimits limits_;
  UpstreamClient client_;
};

std::string body_of(const vk::Result<UpstreamAnswer>& r) { return r ? r->body : "error: " + r.error(); }

// Answers the first request of each connection; reads the second, records it, and closes: as a sidecar
// that dropped the kept-alive connection just as the request arrived.
void answers_once_then_drops(int fd, ScriptedUpstream& self) {
  for (int n = 0;; ++n) {
    std::string req = ScriptedUpstream::read_request(fd);
    if (req.empty()) return;
    self.record(req.substr(0, req.find(' ')));
    if (n == 1) return (void)test::shut_both(fd);
    test::send_all(fd, kOk);
  }
}

TEST(UpstreamRetry, OnlyUnansweredGetAndHeadGoTwice) {
  const struct {
    const char* method;
    bool answered;                  // the second request gets its answer
    std::vector<std::string> seen;  // the methods the sidecar received, in order
  } cases[] = {
      {"GET", true, {"GET", "GET", "GET"}},
      {"HEAD", true, {"GET", "HEAD", "HEAD"}},
      {"POST", false, {"GET", "POST"}},
      {"PUT", false, {"GET", "PUT"}},
      {"PATCH", false, {"GET", "PATCH"}},
      {"DELETE", false, {"GET", "DELETE"}},
  };
  for (const auto& c : cases) {
    ScriptedUpstream upstream(answers_once_then_drops);
    Client client(upstream.port());
    ASSERT_EQ(body_of(client.send("GET")), "ok");
    auto second = client.send(c.method);
    EXPECT_EQ(second.ok(), c.answered) << c.method;
    if (!c.answered) EXPECT_NE(second.error().find("connection closed before an answer"), std::string::npos) << second.error();
    for (std::size_t i = 0; i < c.seen.size(); ++i) EXPECT_EQ(upstream.wait_record(i), c.seen[i]) << c.method;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(upstream.records().size(), c.seen.size()) << c.method;
  }
}

TEST(UpstreamRetry, PartOfAnAnswerIsNeverRepeated) {
  ScriptedUpstream upstream([](int fd, ScriptedUpstream& self) {
    for (int n = 0;; ++n) {
      std::string req = ScriptedUpstream::read_request(fd);
      if (req.empty()) return;
      self.record(req.substr(0, req.find(' ')));
      if (n == 1) {
        test::send_all(fd, "HTTP/1.1 200 OK\r\nConten");
        return (void)test::shut_both(fd);
      }
      test::send_all(fd, kOk);
    }
  });
  Client client(upstream.port());
  ASSERT_EQ(body_of(client.send("GET")), "ok");
  EXPECT_FALSE(client.send("GET"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(upstream.records().size(), 2u);
}

TEST(UpstreamRetry, PostAfterTheSidecarClosedItsPooledConnectionIsSentOnce) {
  // The close is seen before the request is written: the POST goes out once, on a fresh connection.
  ScriptedUpstream upstream(ScriptedUpstream::answering(kOk, /*close_after=*/true));
  Client client(upstream.port());
  ASSERT_EQ(body_of(client.send("GET")), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(body_of(client.send("POST", "/api/x", "data")), "ok");
  EXPECT_EQ(upstream.records().size(), 2u);
  EXPECT_EQ(upstream.connections(), 2);
}

// Which answers leave their connection for the next request.
TEST(UpstreamPool, OnlyCleanlyFramedQuietConnectionsAreReused) {
  const struct {
    const char* name;
    std::string answer;         // the first answer, as the sidecar writes it
    std::string late;           // written unasked 20 ms after it
    bool close;                 // the sidecar ends the connection after the first answer
    bool reused;
  } cases[] = {
      {"by length", kOk, "", false, true},
      {"by last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "", false, true},
      {"bytes right behind it", kOk + "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil", "", false, false},
      {"late bytes", kOk, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil", false, false},
      {"framed by close", "HTTP/1.1 200 OK\r\n\r\nok", "", true, false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "", false, false},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", "", false, false},
      {"the sidecar keeps it 1 s", "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=1\r\nContent-Length: 2\r\n\r\nok", "", false, false},
  };
  for (const auto& c : cases) {
    std::atomic<int> served{0};
    ScriptedUpstream upstream([&c, &served](int fd, ScriptedUpstream& self) {
      for (;;) {
        std::string req = ScriptedUpstream::read_request(fd);
        if (req.empty()) return;
        self.record(req);
        if (served++ > 0) {
          test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
          continue;
        }
        test::send_all(fd, c.answer);
        if (c.close) {
          test::shut_send(fd);
          return;
        }
        if (!c.late.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          test::send_all(fd, c.late);
        }
      }
    });
    Client client(upstream.port());
    EXPECT_EQ(body_of(client.send("GET")), "ok") << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(body_of(client.send("GET")), "second") << c.name;
    EXPECT_EQ(upstream.connections(), c.reused ? 1 : 2) << c.name;
  }
}

TEST(UpstreamPool, IdleConnectionsExpireAndClosedOnesAreLetGo) {
  {
    ProxyLimits limits;
    limits.pool_idle = std::chrono::milliseconds(100);
    ScriptedUpstream upstream(ScriptedUpstream::answering(kOk));
    Client client(upstream.port(), limits);
    ASSERT_EQ(body_of(client.send("GET")), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(body_of(client.send("GET")), "ok");
    EXPECT_EQ(upstream.connections(), 2);
  }
  {
    // The sidecar closes its end: ours is closed too, without waiting for the next request.
    ScriptedUpstream upstream(ScriptedUpstream::answering(kOk, /*close_after=*/true));
    Client client(upstream.port());
    ASSERT_EQ(body_of(client.send("GET")), "ok");
    for (int i = 0; i < 50 && client.idle() > 0; ++i) client.settle(std::chrono::milliseconds(10));
    EXPECT_EQ(client.idle(), 0u);
  }
}

TEST(UpstreamCaps, AnswerOverItsCapIsAnError) {
  ProxyLimits limits;
  limits.max_answer_body = 1000;
  const std::string big(2000, 'b');
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + big,
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + big + "\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\n\r\n" + big,
  };
  for (const auto& answer : answers) {
    ScriptedUpstream upstream(ScriptedUpstream::answering(answer, /*close_after=*/true));
    Client client(upstream.port(), limits);
    auto r = client.send("GET");
    ASSERT_FALSE(r) << answer.substr(0, 40);
    EXPECT_NE(r.error().find("answer body larger than 1000 bytes"), std::string::npos) << r.error();
  }
  EXPECT_EQ(AnswerMemory::in_use(), 0u);
}

}  // namespace
}  // namespace vorkel::proxy
