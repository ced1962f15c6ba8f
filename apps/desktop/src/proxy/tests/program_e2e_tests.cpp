// The proxy the running program starts, in front of the reference sidecar: a client that stops reading
// a large answer is reset at the write deadline and its memory goes back, while a reading client is
// answered meanwhile. Needs a display; the program comes from VORKEL_DESKTOP.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <vk/testing/child.hpp>

#include "support.hpp"

namespace vorkel::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The loopback port a process listens on (the proxy: the sidecar is a process of its own).
std::optional<std::uint16_t> listening_port(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && local.starts_with("0100007F:") && inodes.contains(inode)) {
      return static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16));
    }
  }
  return std::nullopt;
}

std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// The program with its own home, started through the reference sidecar.
class Program {
 public:
  explicit Program(std::optional<std::chrono::milliseconds> write_stall) {
    const char* program = std::getenv("VORKEL_DESKTOP");
    if (!program) throw std::runtime_error("VORKEL_DESKTOP is not set");
    home_ = fs::temp_directory_path() / ("vorkel-proxy-e2e-" + std::to_string(::getpid()));
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    if (write_stall) {
      ::setenv("VORKEL_PROXY_WRITE_STALL_MS", std::to_string(write_stall->count()).c_str(), 1);
    } else {
      ::unsetenv("VORKEL_PROXY_WRITE_STALL_MS");
    }
    child_.emplace(std::vector<std::string>{program}, vk::testing::Child::Options{.pipes = false, .quiet_stderr = true});
  }
  ~Program() {
    child_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  pid_t pid() const { return child_->pid(); }
  // Waits for the proxy to listen.
  std::uint16_t proxy_port() {
    for (const auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if (auto port = listening_port(pid())) return *port;
    }
    throw std::runtime_error("the program's proxy never listened");
  }

 private:
  fs::path home_;
  std::optional<vk::testing::Child> child_;
};

// Asks for `size` bytes of the sidecar's; the socket reads little into its buffer.
int ask_big(std::uint16_t port, std::size_t size) {
  const int fd = test::connect_small_receiver(port);
  test::send_all(fd, "GET /api/big?size=" + std::to_string(size) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                         std::to_string(port) + "\r\n\r\n");
  return fd;
}

void non_reader_is_dropped_at_the_deadline(std::optional<std::chrono::milliseconds> configured) {
  const Clock::duration stall = configured ? Clock::duration(*configured) : Clock::duration(30s);
  Program program(configured);
  const std::uint16_t port = program.proxy_port();
  const std::size_t before = resident_bytes(program.pid());

  const int stuck = ask_big(port, 128u << 20);
  char head[16] = {};
  ASSERT_GT(::recv(stuck, head, sizeof head - 1, MSG_PEEK), 0);
  // The answer is held whole before its first byte goes out, and its socket is full at once.
  const auto blocked = Clock::now();
  EXPECT_TRUE(std::string_view(head).starts_with("HTTP/1.1 200")) << head;
  EXPECT_GT(resident_bytes(program.pid()), before + (64u << 20));

  // Meanwhile a reading client is answered whole.
  const std::string answer =
      test::exchange(port, "GET /api/big?size=1048576 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, 1u << 20);

  EXPECT_TRUE(test::reset_within(stuck, std::chrono::duration_cast<std::chrono::milliseconds>(stall + 30s)));
  const auto after = Clock::now() - blocked;
  std::printf("non-reading client reset %.2f s after its answer began (deadline %.1f s)\n",
              std::chrono::duration<double>(after).count(), std::chrono::duration<double>(stall).count());
  EXPECT_LE(after, stall + 1s);
  EXPECT_GE(after, stall - 1s);  // the test may see the answer begin late on a busy machine
  ::close(stuck);
  // Its memory goes back.
  for (const auto end = Clock::now() + 20s; Clock::now() < end && resident_bytes(program.pid()) > before + (32u << 20);) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(resident_bytes(program.pid()), before + (32u << 20));
}

TEST(ProgramProxy, ANonReadingClientIsResetAtTheWriteDeadlineWhileOthersAreAnswered) {
  non_reader_is_dropped_at_the_deadline(3s);
}

// With the deadline the program ships (30 s): registered apart, labelled slow.
TEST(ProgramProxyShipped, ANonReadingClientIsResetAtTheShippedWriteDeadline) {
  non_reader_is_dropped_at_the_deadline(std::nullopt);
}

// Thousands of bodies that trickle leave a plain request its answer; three partial bodies of 128 MiB
// hold no more than the memory for bodies (the third is refused), and their memory goes back to the
// system once their clients leave. Prints the figures.
TEST(ProgramProxy, TricklingAndPartialBodiesLeaveThePlainRequestsAndTheMemory) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4000) GTEST_SKIP() << "needs 4000 descriptors";
  Program program(std::nullopt);
  const std::uint16_t port = program.proxy_port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string get = "GET / HTTP/1.1\r\n" + host + "\r\n";
  ASSERT_TRUE(test::exchange(port, get).starts_with("HTTP/1.1 200 OK\r\n"));

  std::vector<int> trickling;
  for (int i = 0; i < 3000; ++i) {
    trickling.push_back(test::connect_to(port));
    test::send_all(trickling.back(), "POST /api/up HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\nx");
  }
  for (int fd : trickling) test::send_all(fd, "y");
  const auto start = Clock::now();
  const std::string answer = test::exchange(port, get);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("3000 trickling bodies held: GET / answered %.3f s\n", took);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  EXPECT_LT(took, 1.0);
  for (int fd : trickling) ::close(fd);

  std::this_thread::sleep_for(2s);
  const std::size_t before = resident_bytes(program.pid());
  constexpr std::size_t kBody = 128u << 20;
  const std::string post = "POST /api/up HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
  std::vector<int> partial;
  std::size_t peak = before;
  for (int i = 0; i < 3; ++i) {
    partial.push_back(test::connect_to(port));
    // Body memory is charged with the bytes that came: the third passes the cap once it sends 8 MiB.
    test::send_all(partial.back(), post + std::string(i < 2 ? kBody - 1024 : 8u << 20, 'b'));
    std::this_thread::sleep_for(500ms);
    peak = std::max(peak, resident_bytes(program.pid()));
  }
  // Past the memory for bodies (256 MiB), the third is refused.
  char head[32] = {};
  ASSERT_GT(::recv(partial[2], head, sizeof head - 1, 0), 0);
  EXPECT_TRUE(std::string_view(head).starts_with("HTTP/1.1 503 ")) << head;
  for (int fd : partial) ::close(fd);
  std::this_thread::sleep_for(10s);
  const std::size_t after = resident_bytes(program.pid());
  std::printf("three partial 128 MiB bodies: RSS %zu MiB before, %zu MiB at the peak, %zu MiB 10 s after\n",
              before >> 20, peak >> 20, after >> 20);
  EXPECT_LE(after, before + (64u << 20));
}

}  // namespace
}  // namespace vorkel::proxy
