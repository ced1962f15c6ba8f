// Taking connections in: every loop accepts from one listener and is woken by an edge, so a connection
// that comes while a loop is busy, or just after it found none, must still be taken; where connections
// land by the load; the stop closes it all and leaves no descriptor behind.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <vk/testing/steps.hpp>

#include "event_loops.hpp"
#include "open_connection.hpp"
#include "proxy_state.hpp"
#include "support.hpp"

namespace vorkel::proxy {
namespace {

using namespace std::chrono_literals;
using test::RunningProxy;
using test::ScriptedUpstream;

const std::map<std::string, std::string> kIndexOnly = {{"/index.html", "<html>idx</html>"}};

struct Burst {
  const char* name;
  int waves;        // bursts, each sent whole before any answer is read
  int per_wave;
  int busy_clients;  // threads asking for assets one after another all the while
};

// A stranded connection shows as a missing answer: the client gives up after a few seconds.
TEST(ProxyAccept, EveryConnectionOfABurstIsAnswered) {
  ScriptedUpstream upstream(ScriptedUpstream::answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), test::fixture_assets(kIndexOnly));
  const std::string asset = proxy.fill("GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n");
  const std::string forwarded = proxy.fill("GET /api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n");
  const Burst bursts[] = {
      {"one burst on idle loops", 1, 300, 0},
      {"small bursts, loops idle between them", 40, 4, 0},
      // Each one spreads the connections over the loops, and the idle proxy between them steers them
      // to the first loop again, with some still queued at the others.
      {"bursts past the first loop's share, loops idle between them", 20, 12, 0},
      {"bursts while the loops are busy", 10, 40, 4},
  };
  for (const Burst& b : bursts) {
    SCOPED_TRACE(b.name);
    std::atomic<bool> done{false};
    std::atomic<int> busy_failures{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < b.busy_clients; ++i) {
      busy.emplace_back([&] {
        while (!done) busy_failures += !test::exchange(proxy.port(), asset).starts_with("HTTP/1.1 200 ");
      });
    }
    for (int w = 0; w < b.waves; ++w) {
      // Connected first, then the requests sent back to back: they come faster than they are answered.
      std::vector<int> fds;
      for (int i = 0; i < b.per_wave; ++i) fds.push_back(test::connect_to(proxy.port()));
      for (std::size_t i = 0; i < fds.size(); ++i) test::send_all(fds[i], i % 2 ? forwarded : asset);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        const std::string answer = test::read_to_eof(fds[i]);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << "wave " << w << ", connection " << i << ": " << answer;
        test::close_fd(fds[i]);
      }
      if (b.waves > 1) std::this_thread::sleep_for(5ms);  // long enough for every loop to wait again
    }
    done = true;
    for (auto& t : busy) t.join();
    EXPECT_EQ(busy_failures, 0);
  }
}

// Clients that reset their connection before the proxy takes it end that connection only: the loop
// goes on accepting.
TEST(ProxyAccept, ClientsThatResetBeforeTheyAreTakenLeaveTheLoopRunning) {
  RunningProxy proxy("http://127.0.0.1:1/", test::fixture_assets(kIndexOnly));
  const std::string asset = proxy.fill("GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n");
  for (int round = 0; round < 3; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) fds.push_back(test::connect_to(proxy.port()));
    for (int fd : fds) test::reset_and_close(fd);
    EXPECT_TRUE(test::exchange(proxy.port(), asset).starts_with("HTTP/1.1 200 ")) << "round " << round;
  }
}

#ifdef __linux__
// Where connections land, where the kernel picks among the loops' listeners: a client asking one
// request after another is served by the first loop alone; a queue at the first loop spreads new
// connections over every loop, until requests come one at a time again; tunnels get loops of their own.
std::vector<std::size_t> accepted_per_loop(const RunningProxy& proxy) {
  std::vector<std::size_t> n;
  for (const auto& shard : proxy.state().shards) n.push_back(shard->accepted.load());
  return n;
}

std::size_t sum(const std::vector<std::size_t>& v) { return std::accumulate(v.begin(), v.end(), std::size_t(0)); }

TEST(ProxyAccept, ConnectionsLandByLoad) {
  auto& loops = EventLoops::instance();
  if (loops.size() < 2) GTEST_SKIP() << "one event loop";
  ScriptedUpstream upstream([](int fd, ScriptedUpstream&) {
    const std::string request = ScriptedUpstream::read_request(fd);
    if (request.find("Upgrade: websocket") == std::string::npos) {
      return test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    }
    test::send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    test::read_to_eof(fd);
    test::shut_send(fd);
  });
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), test::fixture_assets(kIndexOnly));
  const std::string asset = proxy.fill("GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n");
  const std::string forwarded = proxy.fill("GET /api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n");

  // One client, one request at a time: the first loop only.
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(test::exchange(proxy.port(), i % 2 ? forwarded : asset).starts_with("HTTP/1.1 200 "));
  }
  std::vector<std::size_t> n = accepted_per_loop(proxy);
  EXPECT_EQ(n[0], 40u);
  EXPECT_EQ(sum(n), 40u);

  // Connections queued at the first loop while it is busy: later ones go to the others too.
  const auto burst = [&] {
    std::vector<int> fds;
    for (int i = 0; i < 16; ++i) fds.push_back(test::connect_to(proxy.port()));
    return fds;
  };
  const auto read_all = [&](const std::vector<int>& fds) {
    for (int fd : fds) {
      EXPECT_TRUE(test::read_to_eof(fd).starts_with("HTTP/1.1 200 "));
      test::close_fd(fd);
    }
  };
  const auto answer_all = [&](const std::vector<int>& fds) {
    for (int fd : fds) test::send_all(fd, asset);
    read_all(fds);
  };
  std::promise<void> paused, resume;
  boost::asio::post(loops.at(0), [&, go = resume.get_future()] {
    paused.set_value();
    go.wait();
  });
  paused.get_future().wait();
  const std::vector<int> queued = burst();
  for (int fd : queued) test::send_all(fd, asset);
  resume.set_value();
  read_all(queued);  // each sent its request once: a second one could come after the close and reset it
  const std::vector<std::size_t> before = accepted_per_loop(proxy);
  answer_all(burst());
  n = accepted_per_loop(proxy);
  EXPECT_GT(sum(n) - n[0], sum(before) - before[0]) << "a busy first loop kept every connection";

  // Idle again: after a few requests one at a time, the first loop takes them all again (a request
  // that comes while its loop is still busy with the one before counts as load, and delays it).
  std::size_t in_a_row = 0;
  for (std::size_t i = 0; i < 10 * kSteerAfter && in_a_row < 10; ++i) {
    const std::size_t first = accepted_per_loop(proxy)[0];
    EXPECT_TRUE(test::exchange(proxy.port(), asset).starts_with("HTTP/1.1 200 "));
    in_a_row = accepted_per_loop(proxy)[0] > first ? in_a_row + 1 : 0;
  }
  EXPECT_EQ(in_a_row, 10u);

  // Tunnels opened one after another: each on a loop of its own, as far as the loops go.
  const std::string upgrade = proxy.fill("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nUpgrade: websocket\r\n\r\n");
  std::vector<int> tunnels;
  for (std::size_t i = 0; i < std::min<std::size_t>(loops.size(), 4); ++i) {
    tunnels.push_back(test::connect_to(proxy.port()));
    test::send_all(tunnels.back(), upgrade);
    char c;
    ASSERT_EQ(::recv(tunnels.back(), &c, 1, 0), 1);  // the 101: the tunnel is open
  }
  for (const auto& shard : proxy.state().shards) EXPECT_LE(shard->active.load(), 1u);
  for (int fd : tunnels) test::close_fd(fd);
}

// Connections opened at once on an idle proxy all reach the first loop (the kernel places each at its
// SYN, while the proxy steers): they are handed out to the other loops, forwarded requests and assets
// alike, and every one is answered.
TEST(ProxyAccept, ABurstOnAnIdleProxyIsSpreadOverTheLoops) {
  auto& loops = EventLoops::instance();
  if (loops.size() < 3) GTEST_SKIP() << "fewer than three event loops";
  ScriptedUpstream upstream(ScriptedUpstream::answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), test::fixture_assets(kIndexOnly));
  const std::string asset = proxy.fill("GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n");
  const std::string forwarded = proxy.fill("GET /api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n");
  // The first loop is held while the burst comes, so all of it is queued there when it looks.
  std::promise<void> paused, resume;
  boost::asio::post(loops.at(0), [&, go = resume.get_future()] {
    paused.set_value();
    go.wait();
  });
  paused.get_future().wait();
  const std::size_t burst = 4 * loops.size();
  std::vector<int> fds;
  for (std::size_t i = 0; i < burst; ++i) {
    fds.push_back(test::connect_to(proxy.port()));
    test::send_all(fds.back(), i % 2 ? forwarded : asset);
  }
  resume.set_value();
  for (int fd : fds) {
    EXPECT_TRUE(test::read_to_eof(fd).starts_with("HTTP/1.1 200 "));
    test::close_fd(fd);
  }
  const std::vector<std::size_t> n = accepted_per_loop(proxy);
  EXPECT_EQ(sum(n), burst);
  EXPECT_LE(n[0], burst / 2) << "the first loop kept the burst";
  EXPECT_GE(std::count_if(n.begin() + 1, n.end(), [](std::size_t k) { return k > 0; }), 2);
}
#endif

TEST(ProxyAccept, StopLeavesNoDescriptorBehind) {
  test::ScopedRuntime runtime;
  const auto start = [] {
    ProxyOptions o;
    o.sidecar_url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/";
    o.assets = test::fixture_assets(kIndexOnly);
    auto started = start_desktop_proxy(std::move(o));
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
  };
  start()->stop();  // the first start also starts the process's loops, which stay
  const std::size_t before = test::open_descriptors();
  auto proxy = start();
  const std::string answer = test::exchange(proxy->port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                               std::to_string(proxy->port()) + "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  const int waiting = test::connect_to(proxy->port());
  test::send_all(waiting, "GET / HTTP/1.1\r\n");
  proxy->stop();
  char c;
  EXPECT_LE(::recv(waiting, &c, 1, 0), 0);
  test::close_fd(waiting);
  EXPECT_EQ(test::open_descriptors(), before);
  EXPECT_THROW(test::close_fd(test::connect_to(proxy->port())), std::runtime_error);
}

// A loop busy with something else when the proxy stops, maybe one where none of its tasks runs (a
// single listener): the stop's part there still comes before the stop returns, since after it the
// proxy's memory may be freed or taken by the next proxy.
TEST(ProxyAccept, StopReturnsAfterItsPartOnEveryLoop) {
  auto& loops = EventLoops::instance();
  if (loops.size() < 2) GTEST_SKIP() << "one event loop";
  RunningProxy proxy("http://127.0.0.1:1/", test::fixture_assets(kIndexOnly));
  std::promise<void> held, stopped;
  // Held until the stop returns, or a while: long enough for a stop that does not wait to show, and
  // bounded, as a stop that waits for this loop returns only once it is let go.
  boost::asio::post(loops.at(loops.size() - 1), [&, done = stopped.get_future()] {
    held.set_value();
    done.wait_for(200ms);
  });
  held.get_future().wait();
  proxy.stop();
  std::vector<bool> stopping;
  for (const auto& shard : proxy.state().shards) stopping.push_back(shard->stopping);
  stopped.set_value();
  EXPECT_EQ(stopping, std::vector<bool>(loops.size(), true));
}

}  // namespace
}  // namespace vorkel::proxy
