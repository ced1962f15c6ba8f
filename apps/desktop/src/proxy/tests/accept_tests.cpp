// Taking connections in: every loop accepts from one listener and is woken by an edge, so a connection
// that comes while a loop is busy, or just after it found none, must still be taken; the stop closes it
// all and leaves no descriptor behind.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#endif

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace vorkel::proxy {
namespace {

using namespace std::chrono_literals;
using test::RunningProxy;
using test::ScriptedUpstream;

const std::map<std::string, std::string> kIndexOnly = {{"/index.html", "<html>idx</html>"}};

// Sockets are handles on Windows: the process's handle count tells a socket left open.
std::size_t open_descriptors() {
#ifdef _WIN32
  DWORD n = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &n);
  return n;
#else
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
#endif
}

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
  const std::size_t before = open_descriptors();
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
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_THROW(test::close_fd(test::connect_to(proxy->port())), std::runtime_error);
}

}  // namespace
}  // namespace vorkel::proxy
