// What hostile or stuck clients may hold: answer memory, deadlines, half-sent heads, idle tunnels,
// descriptors; and the stop handle that ends it all.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <cstdint>
#include <thread>
#include <vector>

#include <vk/descriptor_limit.hpp>
#include <vk/testing/steps.hpp>

#include "event_loops.hpp"
#include "upstream.hpp"
#include "support.hpp"

namespace vorkel::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RunningProxy;
using test::ScriptedUpstream;

const std::string kGet = "GET /api/big HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n";

TEST(ProxyBounds, AnswerOverItsCapIsA502WithTheProxysText) {
  ProxyLimits limits;
  limits.max_answer_body = 1000;
  ScriptedUpstream upstream(
      ScriptedUpstream::answering("HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'x')));
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), {}, std::nullopt, limits);
  const std::string answer = test::exchange(proxy.port(), proxy.fill(kGet));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with("failed: answer body larger than 1000 bytes")) << answer;
}

// Six clients ask for large answers and never read them: what they hold stays under the cap, those that
// would pass it get 502 at once, and the holders are reset after the write deadline, which counts from
// the first write that found their socket full (the answer's start goes out at the accept). The
// deadline is short for speed, yet long enough that no busy machine keeps this test from looking at
// the held memory in time.
TEST(ProxyBounds, NonReadingClientsHoldNoMoreThanTheCapAndAreDropped) {
  constexpr std::size_t kAnswer = 16u << 20;
  ProxyLimits limits;
  limits.answer_memory = 40u << 20;
  limits.write_stall = 2s;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnswer) + "\r\n\r\n" +
                             std::string(kAnswer, 'a');
  ScriptedUpstream upstream(ScriptedUpstream::answering(answer));
  {
    RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), {}, std::nullopt, limits);
    std::vector<int> clients;
    for (int i = 0; i < 6; ++i) {
      clients.push_back(test::connect_small_receiver(proxy.port()));
      test::send_all(clients.back(), proxy.fill(kGet));
    }
    std::vector<int> holders;
    std::size_t most = 0;
    for (int fd : clients) {
      char head[32] = {};
      ASSERT_GT(::recv(fd, head, sizeof head - 1, MSG_PEEK), 0);
      most = std::max(most, AnswerMemory::in_use());
      if (!std::string_view(head).starts_with("HTTP/1.1 502")) holders.push_back(fd);
    }
    EXPECT_LE(most, limits.answer_memory);
    EXPECT_GT(most, 0u);
    ASSERT_EQ(holders.size(), 2u);
    // Past the deadline the holders are gone, though they never read, and so is what they held.
    const auto within = std::chrono::duration_cast<std::chrono::milliseconds>(limits.write_stall + 20s);
    for (int fd : holders) EXPECT_TRUE(test::reset_within(fd, within));
    for (int i = 0; i < 1000 && AnswerMemory::in_use() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(AnswerMemory::in_use(), 0u);
    for (int fd : clients) test::close_fd(fd);
  }
  // A reading client still gets the whole answer, within the same cap; with the shipped deadline, as a
  // busy machine may keep this reader from its socket for longer than the short one.
  limits.write_stall = ProxyLimits{}.write_stall;
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), {}, std::nullopt, limits);
  const std::string got = test::exchange(proxy.port(), proxy.fill(kGet));
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, kAnswer);
}

TEST(ProxyBounds, HalfSentHeadsAreDroppedAtTheDeadlineOrWhenTooMany) {
  {
    ProxyLimits limits;
    limits.head_deadline = 300ms;
    RunningProxy proxy("http://127.0.0.1:1/", test::fixture_assets({{"/index.html", "x"}}), std::nullopt, limits);
    const int fd = test::connect_to(proxy.port());
    test::send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:");
    EXPECT_TRUE(test::closed_within(fd, 3s));
    test::close_fd(fd);
  }
  {
    ProxyLimits limits;
    limits.max_pending_requests = 1;  // one per loop
    limits.head_deadline = 5min;   // only their number may drop them here
    RunningProxy proxy("http://127.0.0.1:1/", test::fixture_assets({{"/index.html", "x"}}), std::nullopt, limits);
    std::vector<int> slow;
    for (int i = 0; i < 40; ++i) {
      slow.push_back(test::connect_to(proxy.port()));
      test::send_all(slow.back(), "GET / HTTP/1.1\r\n");
    }
    // A busy machine may take a while to accept them all.
    std::vector<int> open = slow;
    vk::testing::eventually([&] {
      std::erase_if(open, [](int fd) { return test::closed_within(fd, 0ms); });
      return open.size() <= EventLoops::instance().size();
    }, 60s, 20ms);
    EXPECT_LE(open.size(), EventLoops::instance().size());
    for (int fd : slow) test::close_fd(fd);
  }
}

// A body must keep up a minimum pace: one that trickles is dropped once its deadline passes, while
// one that comes in pieces at that pace is read whole however long it takes.
TEST(ProxyBounds, ABodyTrickledBelowTheMinimumRateIsDroppedAtItsDeadline) {
  ProxyLimits limits;
  limits.body_deadline = 300ms;
  limits.body_min_rate = 64 * 1024;
  ScriptedUpstream upstream(ScriptedUpstream::answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), {}, std::nullopt, limits);

  const int slow = test::connect_to(proxy.port());
  test::send_all(slow, proxy.fill("POST /api/up HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: 1000\r\n\r\n"));
  bool dropped = false;
  for (int i = 0; i < 200 && !dropped; ++i) {
    test::send_all(slow, "x");
    dropped = test::closed_within(slow, 50ms);
  }
  EXPECT_TRUE(dropped);
  test::close_fd(slow);

  // 64 KiB every 400 ms: each piece earns a second more than it took.
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr int kPieces = 6;
  const int paced = test::connect_to(proxy.port());
  test::send_all(paced, proxy.fill("POST /api/up HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: " +
                                   std::to_string(kPiece * kPieces) + "\r\n\r\n"));
  for (int i = 0; i < kPieces; ++i) {
    if (i > 0) std::this_thread::sleep_for(400ms);
    test::send_all(paced, std::string(kPiece, 'p'));
  }
  const std::string answer = test::read_to_eof(paced);
  test::close_fd(paced);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(upstream.wait_record(0).size() - upstream.wait_record(0).find("\r\n\r\n") - 4, kPiece * kPieces);
}

// Bodies held at once are charged with the bytes received: heads that declare large bodies and send
// nothing hold nothing; past the cap a request is answered 503 with the proxy's text, and what a body
// held is given back when its client leaves.
TEST(ProxyBounds, BodyMemoryIsChargedWithTheBytesReceived) {
  ProxyLimits limits;
  limits.body_memory = 1u << 20;
  ScriptedUpstream upstream(ScriptedUpstream::answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), {}, std::nullopt, limits);
  const std::string post = "POST /api/up HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: {O}\r\nContent-Length: 600000\r\n\r\n";
  const int empty[] = {test::connect_to(proxy.port()), test::connect_to(proxy.port())};
  for (int fd : empty) test::send_all(fd, proxy.fill(post));
  for (int i = 0; i < 3; ++i) {
    const std::string upload = test::exchange(proxy.port(), proxy.fill(post) + std::string(600000, 'u'));
    EXPECT_TRUE(upload.starts_with("HTTP/1.1 200 OK\r\n")) << upload.substr(0, 200);
    // The close may reach the client before the connection's task has ended.
    EXPECT_TRUE(vk::testing::eventually([] { return BodyMemory::in_use() == 0; }, 10s, 10ms));
  }
  for (int fd : empty) test::close_fd(fd);

  const int holder = test::connect_to(proxy.port());
  test::send_all(holder, proxy.fill(post) + std::string(599000, 'a'));
  ASSERT_TRUE(vk::testing::eventually([] { return BodyMemory::in_use() == 600000; }, 10s, 10ms));

  const std::string text = "Desktop proxy busy: request bodies held in memory would pass 1048576 bytes; try again later";
  // Refused once its bytes would pass the cap.
  EXPECT_EQ(test::exchange(proxy.port(), proxy.fill(post) + std::string(600000, 'b')),
            proxy.fill("HTTP/1.1 503 Service Unavailable\r\nContent-Length: " + std::to_string(text.size()) +
                       "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Access-Control-Allow-Origin: {O}\r\nAccess-Control-Allow-Headers: "
                       "Content-Type, Authorization, X-Requested-With, Cache-Control, Pragma\r\n"
                       "Access-Control-Allow-Credentials: true\r\nVary: Origin\r\n\r\n" + text));
  // Small bodies are not counted, and pass.
  EXPECT_TRUE(test::exchange(proxy.port(), proxy.fill("POST /api/small HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n"
                                                      "Content-Length: 2\r\n\r\nhi")).ends_with("\r\n\r\nok"));

  test::close_fd(holder);
  EXPECT_TRUE(vk::testing::eventually([] { return BodyMemory::in_use() == 0; }, 10s, 10ms));
  const std::string whole = test::exchange(proxy.port(), proxy.fill(post) + std::string(600000, 'b'));
  EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole.substr(0, 200);
  // The close may reach the client before the connection's task has ended.
  EXPECT_TRUE(vk::testing::eventually([] { return BodyMemory::in_use() == 0; }, 10s, 10ms));
}

// A sidecar that never answers: it records each request, and the proxy's close of its connection.
void mute_sidecar(int fd, ScriptedUpstream& self) {
  if (ScriptedUpstream::read_request(fd).empty()) return;
  self.record("request");
  char c;
  // Reads time out now and then; the end of the proxy's side is what counts.
  for (int i = 0; i < 12; ++i) {
    const auto n = ::recv(fd, &c, 1, 0);
    if (n == 0) return self.record("closed");
    if (n > 0) return;
  }
}

// Clients that give up on a sidecar that never answers: each request is abandoned, whether it came whole
// with its connection or in pieces or is an upgrade, however its client left, and its sidecar
// connection closed.
TEST(ProxyBounds, RequestsWhoseClientLeftAreAbandoned) {
  ScriptedUpstream upstream(mute_sidecar);
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  constexpr int kEach = 10;
  std::vector<int> clients;
  for (int i = 0; i < kEach; ++i) {
    clients.push_back(test::connect_to(proxy.port()));
    test::send_all(clients.back(), proxy.fill("GET /api/mute HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n"));
  }
  for (int i = 0; i < kEach; ++i) {
    clients.push_back(test::connect_to(proxy.port()));
    test::send_all(clients.back(), proxy.fill("POST /api/mute HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: 2\r\n\r\n"));
  }
  // Upgrades wait for the sidecar's answer like any request, with a frame behind them.
  for (int i = 0; i < kEach; ++i) {
    clients.push_back(test::connect_to(proxy.port()));
    test::send_all(clients.back(), proxy.fill("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nUpgrade: websocket\r\n\r\nframe"));
  }
  std::this_thread::sleep_for(50ms);
  for (int i = kEach; i < 2 * kEach; ++i) test::send_all(clients[i], "hi");
  const auto count = [&](std::string_view what) {
    const auto r = upstream.records();
    return static_cast<int>(std::count(r.begin(), r.end(), what));
  };
  ASSERT_TRUE(vk::testing::eventually([&] { return count("request") == 3 * kEach; }, 10s, 10ms));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    switch (i % 3) {
      case 0:
        test::close_fd(clients[i]);
        break;
      case 1:  // its end comes behind a byte that nobody reads
        test::send_all(clients[i], "\r\n");
        test::close_fd(clients[i]);
        break;
      default:  // it ends its sending side only: gone, as a reverse proxy takes it by default
        test::shut_send(clients[i]);
    }
  }
  EXPECT_TRUE(vk::testing::eventually([&] { return count("closed") == 3 * kEach; }, 10s, 10ms)) << count("closed");
  for (std::size_t i = 2; i < clients.size(); i += 3) test::close_fd(clients[i]);
}

// Requests waiting for a sidecar that does not answer are capped, upgrades among them: one past the cap
// is answered 503 at once, while assets are still served.
TEST(ProxyBounds, RequestsWaitingForTheSidecarAreCapped) {
  ProxyLimits limits;
  limits.max_waiting_requests = 3;
  ScriptedUpstream upstream(mute_sidecar);
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), test::fixture_assets({{"/index.html", "x"}}),
                     std::nullopt, limits);
  const std::string get = proxy.fill("GET /api/mute HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n");
  const std::string upgrade = proxy.fill("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nUpgrade: websocket\r\n\r\n");
  std::vector<int> waiting;
  for (const std::string& request : {get, upgrade, upgrade}) {
    waiting.push_back(test::connect_to(proxy.port()));
    test::send_all(waiting.back(), request);
  }
  ASSERT_TRUE(vk::testing::eventually([&] { return upstream.records().size() == 3; }, 10s, 10ms));
  const std::string text = "Desktop proxy busy: requests waiting for the sidecar would pass 3; try again later";
  for (const std::string& request : {get, upgrade}) {
    EXPECT_EQ(test::exchange(proxy.port(), request),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: " + std::to_string(text.size()) +
                  "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n\r\n" + text);
  }
  EXPECT_TRUE(test::exchange(proxy.port(), proxy.fill("GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n"))
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  // A place comes free when its client leaves.
  test::close_fd(waiting[1]);
  ASSERT_TRUE(vk::testing::eventually([&] { return upstream.records().size() == 4; }, 10s, 10ms));
  const int again = test::connect_to(proxy.port());
  test::send_all(again, get);
  EXPECT_TRUE(vk::testing::eventually([&] { return upstream.records().size() == 5; }, 10s, 10ms));
  for (int fd : waiting) test::close_fd(fd);
  test::close_fd(again);
}

// Refusals of clients that stay and send nothing more each close lingering, under a cap: past a loop's
// share the oldest one ends, so they hold no more than that many descriptors however many come.
TEST(ProxyBounds, LingeringClosesAreCappedOldestFirst) {
  ProxyLimits limits;
  limits.max_lingering = 1;  // one per loop
  limits.drain_time = 5min;  // only their number may end them here
  RunningProxy proxy("http://127.0.0.1:1/", {}, std::nullopt, limits);
  const std::size_t before = test::open_descriptors();
  constexpr std::size_t kClients = 40;
  std::vector<int> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(test::connect_to(proxy.port()));
    test::send_all(clients.back(), proxy.fill("GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: http://evil.example\r\n\r\n"));
    // The answer, then the end of the proxy's sending side: its lingering close has begun.
    EXPECT_TRUE(test::read_to_eof(clients.back()).starts_with("HTTP/1.1 403 Forbidden\r\n"));
  }
  // Each ends as a newer one comes; the wait stays short of the drain time a proxy without the cap keeps.
  const std::size_t loops = EventLoops::instance().size();
  EXPECT_TRUE(vk::testing::eventually([&] { return test::open_descriptors() <= before + kClients + loops; }, 1s, 10ms))
      << test::open_descriptors() - before - kClients << " held by the proxy";
  for (int fd : clients) test::close_fd(fd);
}

// A sidecar that accepts every upgrade and then only reads. With `keeps_ended`, a connection whose
// client side ended is kept open for good, as a sidecar that never closes its side.
class HoldingUpstream {
 public:
  explicit HoldingUpstream(bool keeps_ended = false)
      : keeps_ended_(keeps_ended), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HoldingUpstream() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Connections whose end of input came, so far.
  std::size_t ended() const { return ended_.load(); }

 private:
  asio::awaitable<void> hold(asio::ip::tcp::socket s) {
    asio::streambuf in;
    auto [ec, n] = co_await asio::async_read_until(s, in, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(ok), asio::as_tuple(asio::use_awaitable));
    char buf[256];
    for (;;) {
      auto [rec, got] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (!rec) continue;
      if (keeps_ended_) kept_.push_back(std::move(s));
      ++ended_;
      co_return;
    }
  }
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, hold(std::move(s)), asio::detached);
    }
  }
  const bool keeps_ended_;
  std::atomic<std::size_t> ended_{0};
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> kept_;  // on io_'s thread only
  std::thread thread_;
};

// Opens a tunnel; true when the sidecar's 101 came back through it, false when the proxy closed it.
bool open_tunnel(const RunningProxy& proxy, int& fd) {
  static const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nUpgrade: websocket\r\n\r\n";
  fd = test::connect_to(proxy.port());
  test::send_all(fd, proxy.fill(upgrade));
  char buf[128];
  return ::recv(fd, buf, sizeof buf, 0) > 0;
}

void wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(10ms);
}

// At the cap a newcomer takes the place of a tunnel whose client has gone (the oldest first), never of
// one still open both ways; with none gone, it is refused.
TEST(ProxyBounds, AtTheTunnelCapTunnelsWhoseClientEndedMakeRoomOldestFirst) {
  HoldingUpstream upstream(true);
  ProxyLimits limits;
  limits.max_tunnels = 4;
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), {}, std::nullopt, limits);
  int t[4];
  for (int& fd : t) ASSERT_TRUE(open_tunnel(proxy, fd));
  // The second client leaves first, the first one after it: the first is still the oldest.
  test::shut_send(t[1]);
  wait_until([&] { return upstream.ended() == 1; });
  test::shut_send(t[0]);
  wait_until([&] { return upstream.ended() == 2; });
  ASSERT_EQ(upstream.ended(), 2u);

  int fresh[3];
  EXPECT_TRUE(open_tunnel(proxy, fresh[0]));
  EXPECT_TRUE(test::closed_within(t[0], 10s));
  EXPECT_FALSE(test::closed_within(t[1], 0ms));
  EXPECT_TRUE(open_tunnel(proxy, fresh[1]));
  EXPECT_TRUE(test::closed_within(t[1], 10s));
  EXPECT_FALSE(open_tunnel(proxy, fresh[2]));
  for (int fd : {t[2], t[3], fresh[0], fresh[1]}) EXPECT_FALSE(test::closed_within(fd, 0ms));
  for (int fd : t) test::close_fd(fd);
  for (int fd : fresh) test::close_fd(fd);
}

// The descriptor limit and fork are POSIX's: Windows gives a process no limit on its sockets to share out.
#ifndef _WIN32
// At a descriptor limit of 8192 (a common hard limit), in a fresh process so the proxy raises it here:
// 1100 tunnels and 1100 slow heads leave a plain request its answer within a second; then 1024 of the
// tunnels are dropped without a close frame to a sidecar that never closes its side, and 1100 new
// ones are still admitted. Exit code: the failed step.
void tunnels_at_a_common_descriptor_limit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < 8192) std::_Exit(0);  // cannot be set here
  lim.rlim_cur = lim.rlim_max = 8192;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(10);
  HoldingUpstream upstream(true);
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), test::fixture_assets({{"/index.html", "x"}}));
  std::vector<int> tunnels(1100), heads;
  for (int& fd : tunnels) {
    if (!open_tunnel(proxy, fd)) std::_Exit(1);
  }
  for (int i = 0; i < 1100; ++i) {
    heads.push_back(test::connect_to(proxy.port()));
    test::send_all(heads.back(), "GET / HTTP/1.1\r\nX-Slow: ");
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = test::exchange(proxy.port(), proxy.fill("GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n"));
  if (!answer.starts_with("HTTP/1.1 200 OK\r\n")) std::_Exit(2);
  if (std::chrono::steady_clock::now() - start >= 1s) std::_Exit(3);
  for (int fd : heads) test::close_fd(fd);

  for (std::size_t i = 0; i < 1024; ++i) test::close_fd(tunnels[i]);
  wait_until([&] { return upstream.ended() == 1024; });
  if (upstream.ended() != 1024) std::_Exit(4);
  for (int i = 0; i < 1100; ++i) {
    int fd = -1;
    if (!open_tunnel(proxy, fd)) std::_Exit(5);
  }
  std::_Exit(0);
}

TEST(ProxyBounds, TunnelsAndSlowHeadsAtACommonDescriptorLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(tunnels_at_a_common_descriptor_limit(), ::testing::ExitedWithCode(0), "");
}

// At a descriptor limit of 2048, in a fresh process: 1200 bodies that trickle hold no more than the
// quarter of the descriptors that requests still arriving may take, and a plain request is answered
// within a second. Exit code: the failed step.
void trickling_bodies_at_a_descriptor_limit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < 2048) std::_Exit(0);  // cannot be set here
  lim.rlim_cur = lim.rlim_max = 2048;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(10);
  ProxyLimits limits;
  limits.body_deadline = 5min;  // only their number may drop them here
  RunningProxy proxy("http://127.0.0.1:1/", test::fixture_assets({{"/index.html", "x"}}), std::nullopt, limits);
  std::vector<int> bodies;
  for (int i = 0; i < 1200; ++i) {
    bodies.push_back(test::connect_to(proxy.port()));
    test::send_all(bodies.back(), proxy.fill("POST /api/up HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: 1000\r\n\r\nx"));
  }
  std::vector<int> open = bodies;
  const bool within_share = vk::testing::eventually([&] {
    std::erase_if(open, [](int fd) { return test::closed_within(fd, 0ms); });
    return open.size() <= 2048 / 4;
  }, 60s, 20ms);
  if (!within_share) std::_Exit(1);
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = test::exchange(proxy.port(), proxy.fill("GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n"));
  if (!answer.starts_with("HTTP/1.1 200 OK\r\n")) std::_Exit(2);
  if (std::chrono::steady_clock::now() - start >= 1s) std::_Exit(3);
  std::_Exit(0);
}

TEST(ProxyBounds, TricklingBodiesAtADescriptorLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(trickling_bodies_at_a_descriptor_limit(), ::testing::ExitedWithCode(0), "");
}

// In a fresh process (a death-test child), so the limit is raised here for the first time.
void descriptor_limit_goes_back_for_children() {
  rlimit low{};
  ::getrlimit(RLIMIT_NOFILE, &low);
  if (low.rlim_max < 512) std::_Exit(0);  // nothing to raise here
  low.rlim_cur = 256;
  ::setrlimit(RLIMIT_NOFILE, &low);
  RunningProxy proxy("http://127.0.0.1:1/");
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  if (now.rlim_cur != low.rlim_max) std::_Exit(1);
  const pid_t child = ::fork();
  if (child == 0) {
    vk::descriptor_limit::restore_for_child();
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::_exit(now.rlim_cur == 256 ? 0 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
}

TEST(ProxyBounds, ChildrenGetTheDescriptorLimitTheProcessStartedWith) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(descriptor_limit_goes_back_for_children(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(ProxyStop, ClosesListenersConnectionsAndTunnels) {
  HoldingUpstream upstream;
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), test::fixture_assets({{"/index.html", "x"}}));
  const int tunnel = test::connect_to(proxy.port());
  test::send_all(tunnel, proxy.fill("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nUpgrade: websocket\r\n\r\n"));
  char buf[128];
  ASSERT_GT(::recv(tunnel, buf, sizeof buf, 0), 0);
  const int slow = test::connect_to(proxy.port());
  test::send_all(slow, "GET / HTTP/1.1\r\n");
  proxy.stop();
  EXPECT_TRUE(test::closed_within(tunnel, 0ms));
  EXPECT_TRUE(test::closed_within(slow, 0ms));
  EXPECT_THROW(test::close_fd(test::connect_to(proxy.port())), std::runtime_error);
  proxy.stop();  // twice is fine
  test::close_fd(tunnel);
  test::close_fd(slow);
}

// A request forwarded and still waiting for the sidecar when the proxy stops: its client is closed too,
// whether it came whole with its connection or in pieces.
TEST(ProxyStop, ClosesRequestsWaitingForTheSidecar) {
  ScriptedUpstream upstream([](int fd, ScriptedUpstream& self) {
    self.record(ScriptedUpstream::read_request(fd));
    char c;
    (void)::recv(fd, &c, 1, 0);  // never answers; returns when the proxy closes its side
  });
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  const int whole = test::connect_to(proxy.port());
  test::send_all(whole, proxy.fill("GET /api/a HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n"));
  upstream.wait_record(0);
  const int pieces = test::connect_to(proxy.port());
  test::send_all(pieces, proxy.fill("POST /api/b HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: 2\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  test::send_all(pieces, "hi");
  upstream.wait_record(1);
  proxy.stop();
  EXPECT_TRUE(test::closed_within(whole, 0ms));
  EXPECT_TRUE(test::closed_within(pieces, 0ms));
  test::close_fd(whole);
  test::close_fd(pieces);
}

TEST(ProxyLoops, AFailureInALoopIsLoggedOnceAndTheLoopGoesOn) {
  auto& loop = EventLoops::instance().at(0);
  testing::internal::CaptureStderr();
  asio::post(loop, [] { throw std::runtime_error("handler fault"); });
  std::promise<void> ran;
  asio::post(loop, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "local proxy: event loop: handler fault\n");
}

}  // namespace
}  // namespace vorkel::proxy
