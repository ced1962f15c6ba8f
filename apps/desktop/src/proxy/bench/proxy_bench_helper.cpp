// Helper processes for the bench_proxy script:
//   proxy_bench_helper upstream                  a keep-alive HTTP/1.1 upstream with a raw echo after any upgrade
//   proxy_bench_helper proxy <upstream port>     the proxy in front of it (the program's embedded assets, and a
//                                                3 MiB script at /assets/large.js)
//   proxy_bench_helper largest <dir>             writes the largest embedded asset and large.js below <dir>;
//                                                prints the largest one's path
//   proxy_bench_helper ws <port> <count> <size>  WebSocket-style round trips through <port>: p50/p99 and MB/s
//   proxy_bench_helper tunnels <port> <n> <secs>  <n> tunnels through <port> at once, each streaming to the echo
//                                                for <secs>: MB/s of all of them (both ways counted)
//   proxy_bench_helper loris <port> <count>      holds <count> connections with half-sent heads until stdin ends
// Servers print "port <n>" on stdout and run until stdin ends.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <desktop/assets.hpp>

#include "desktop/proxy.hpp"
#include "request.hpp"
#include <vk/runtime.hpp>
#include <vk/text.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One MiB of 'b', built on the first call and kept for the process; the upstream sends it for
// targets starting with /api/big.
const std::string& big_body() {
  static const std::string b(1u << 20, 'b');
  return b;
}

// A script made of one repeated line, appended until it reaches at least 3 MiB, so it can end
// slightly past 3 << 20 bytes. The upstream, the proxy's resolver and run_largest all serve or
// write these same bytes.
const std::string& large_asset() {
  static const std::string a = [] {
    std::string s;
    s.reserve(3u << 20);
    while (s.size() < (3u << 20)) s += "export const value = 'abcdefghijklmnopqrstuvwxyz0123456789';\n";
    return s;
  }();
  return a;
}

// Sends back each block as it arrives, up to 8 KiB at a time, and returns on the first failed
// read.
asio::awaitable<void> echo_raw(tcp::socket& s) {
  std::array<char, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
  }
}

// Serves keep-alive HTTP/1.1 requests one after another on a single socket. Each head is found by
// its blank line, its body is read by Content-Length, and the answer is chosen by target prefix.
// An upgrade request switches the socket to the raw echo for good.
asio::awaitable<void> upstream_connection(tcp::socket s) {
  std::string in;
  for (;;) {
    std::size_t end;
    // Bytes past the blank line, such as a body or the next request, stay in `in` for the steps
    // below.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      std::array<char, 16384> buf;
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      in.append(buf.data(), n);
    }
    // Lowercasing makes the header searches case-insensitive. It lowercases the target too, so
    // only lowercase paths match the prefixes below.
    const std::string head = vk::text::ascii_lower(std::string_view(in).substr(0, end));
    in.erase(0, end + 4);
    std::size_t length = 0;
    // 17 is the length of "\r\ncontent-length:", and stoul skips the space after the colon:
    // "\r\ncontent-length: 5" gives 5. With no such header the body is empty.
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 17));
    // Only the missing tail of the body is read, straight into the end of `in`.
    if (in.size() < length) {
      const std::size_t have = in.size();
      in.resize(length);
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(in.data() + have, length - have), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    std::string body = in.substr(0, length);
    in.erase(0, length);
    // Bytes that came after the upgrade head are echoed before the loop starts, so the client gets
    // every byte it sent.
    if (head.find("\r\nupgrade: websocket") != std::string::npos) {
      const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(ok), asio::as_tuple(asio::use_awaitable));
      if (!in.empty()) co_await asio::async_write(s, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
      co_await echo_raw(s);
      co_return;
    }
    // Everything after the first space, for example "/api/small http/1.1...". Only prefixes are
    // compared, so the trailing version and headers do not matter.
    const std::string_view target = std::string_view(head).substr(head.find(' ') + 1);
    // Any target not matched below gets its own request body back.
    const std::string* payload = &body;
    std::string small = "hello from upstream";
    if (target.starts_with("/api/small")) payload = &small;
    else if (target.starts_with("/api/big")) payload = &big_body();
    else if (target.starts_with("/assets/large.js")) payload = &large_asset();
    // On Connection: close the coroutine returns after the answer, and the socket is closed when
    // it is destroyed.
    const bool close = head.find("\r\nconnection: close") != std::string::npos;
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(payload->size()) +
                      (close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n");
    // The head and the payload go out in one gathered write.
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::buffer(*payload)};
    auto [ec, n] = co_await asio::async_write(s, bufs, asio::as_tuple(asio::use_awaitable));
    if (ec || close) co_return;
  }
}

// A failed accept is skipped. Each accepted socket gets its own coroutine on the pool's executor.
asio::awaitable<void> accept_loop(tcp::acceptor a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    // Disables Nagle's algorithm, so small answers and echoes are sent without delay.
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(a.get_executor(), upstream_connection(std::move(s)), asio::detached);
  }
}

// Blocks until stdin reaches end of file; the servers run until the bench script closes their
// stdin.
void wait_for_stdin_end() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int run_upstream() {
  asio::thread_pool pool(4);
  // Port 0 lets the system pick a free loopback port, which is then printed for the script.
  tcp::acceptor a(pool, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  a.listen(asio::socket_base::max_listen_connections);
  std::printf("port %u\n", a.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(pool, accept_loop(std::move(a)), asio::detached);
  wait_for_stdin_end();
  // The pool is stopped before it is joined, because the accept loop and any echo connections
  // never end on their own.
  pool.stop();
  pool.join();
  return 0;
}

// Runs the proxy with the upstream as its sidecar, on four worker threads and two blocking
// threads.
int run_proxy(const std::string& upstream_port) {
  vk::runtime::start({.workers = 4, .blocking = 2});
  vorkel::proxy::ProxyOptions o;
  o.sidecar_url = "http://127.0.0.1:" + upstream_port;
  o.secret = std::string(43, 's');
  o.frontend_origin = "http://app.localhost";
  // The program's own resolver, as the desktop wires it.
  o.assets = [](std::string_view path) -> std::optional<vorkel::proxy::FrontendAsset> {
    // large.js is answered from memory before the embedded table is consulted, with an empty media
    // type.
    if (path == "assets/large.js") return vorkel::proxy::FrontendAsset{large_asset(), "", "/assets/large.js"};
    auto a = vorkel::config::frontend_assets().resolve(path);
    if (!a) return std::nullopt;
    return vorkel::proxy::FrontendAsset{std::string(a->bytes.begin(), a->bytes.end()), std::move(a->media_type),
                                        std::move(a->path)};
  };
  auto proxy = vorkel::proxy::start_desktop_proxy(std::move(o));
  if (!proxy) {
    std::fprintf(stderr, "%s\n", proxy.error().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>((*proxy)->port()));
  std::fflush(stdout);
  wait_for_stdin_end();
  (*proxy)->stop();
  vk::runtime::shutdown();
  return 0;
}

// Finds the largest embedded asset. Because the comparison is >=, the last of several equally
// sized assets wins.
int run_largest(const std::string& dir) {
  const auto& table = vorkel::config::frontend_assets();
  std::string best_path;
  std::size_t best = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto path = std::string(table.path_at(i));
    auto a = table.resolve(path);
    if (a && a->bytes.size() >= best) best = a->bytes.size(), best_path = path;
  }
  const auto write = [&](const std::string& rel, std::string_view bytes) {
    // Leading slashes are stripped so the path is joined under `dir` instead of replacing it:
    // "/assets/large.js" becomes <dir>/assets/large.js.
    const std::filesystem::path file = std::filesystem::path(dir) / rel.substr(rel.find_first_not_of('/'));
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  auto a = table.resolve(best_path);
  write(best_path, std::string_view(reinterpret_cast<const char*>(a->bytes.data()), a->bytes.size()));
  write("/assets/large.js", large_asset());
  // Prints the chosen path and its size in bytes.
  std::printf("%s %zu\n", best_path.c_str(), best);
  return 0;
}

// A tunnel through `port` whose upgrade was answered.
tcp::socket open_ws(asio::io_context& io, const std::string& port) {
  // Connects with blocking calls and sends an upgrade request. It does not check the status line
  // of the answer.
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port))));
  s.set_option(tcp::no_delay(true));
  const std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: x==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string head;
  // Reads one byte at a time, so no echoed byte after the answer's head is taken from the socket.
  while (head.find("\r\n\r\n") == std::string::npos) {
    char c;
    asio::read(s, asio::buffer(&c, 1));
    head += c;
  }
  return s;
}

int run_ws(const std::string& port, int count, std::size_t size) {
  asio::io_context io;
  tcp::socket s = open_ws(io, port);
  // Each round trip writes `size` bytes and blocks until exactly `size` bytes have come back.
  const std::string msg(size, 'm');
  std::string back(size, '\0');
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const auto a = std::chrono::steady_clock::now();
    asio::write(s, asio::buffer(msg));
    asio::read(s, asio::buffer(back));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::sort(us.begin(), us.end());
  // With count 1000, p50 is element 500 and p99 is element 990 of the sorted times. Throughput
  // counts both directions: 2 * size * count / secs / 1e6.
  std::printf("p50_us %.1f p99_us %.1f mb_s %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100],
              2.0 * static_cast<double>(size) * count / secs / 1e6);
  return 0;
}

// Each tunnel keeps 256 KiB in flight: a writer thread sends, a reader thread takes the echo.
int run_tunnels(const std::string& port, int n, double secs) {
  // kInFlight is 4 chunks, that is 256 KiB.
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kInFlight = 4 * kChunk;
  asio::io_context io;
  std::vector<tcp::socket> socks;
  for (int i = 0; i < n; ++i) socks.push_back(open_ws(io, port));
  std::atomic<bool> stop{false};
  // One echoed-byte counter per tunnel, written by its reader and read by its writer. It is sized
  // once and never resized, because atomics cannot move.
  std::vector<std::atomic<std::uint64_t>> echoed(static_cast<std::size_t>(n));
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < socks.size(); ++i) {
    // Shared with the writer lambda, which holds it by shared pointer.
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    threads.emplace_back([&, i, sent] {
      const std::string chunk(kChunk, 'm');
      boost::system::error_code ec;
      // The writer yields while more than kInFlight bytes sent are not yet echoed, so the tunnel's
      // buffers never hold more than that plus one chunk.
      while (!stop && !ec) {
        while (!stop && sent->load() - echoed[i].load() > kInFlight) std::this_thread::yield();
        *sent += asio::write(socks[i], asio::buffer(chunk), ec);
      }
    });
    threads.emplace_back([&, i] {
      std::vector<char> buf(kChunk);
      boost::system::error_code ec;
      while (!stop && !ec) echoed[i] += socks[i].read_some(asio::buffer(buf), ec);
    });
  }
  // Totals are read after the sleep and before the stop, so the measured window is about `secs`.
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  std::uint64_t total = 0;
  for (auto& e : echoed) total += e.load();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  // Shutting down both directions makes blocked reads and writes return with errors, so every
  // thread can be joined.
  for (auto& s : socks) s.shutdown(tcp::socket::shutdown_both);
  for (auto& t : threads) t.join();
  // The echoed bytes are doubled, so bytes sent and bytes echoed are both counted.
  std::printf("mb_s %.1f\n", 2.0 * static_cast<double>(total) / took / 1e6);
  return 0;
}

// Opens connections until a connect fails. Each sends a head that ends inside a header value, with
// no line end, so the proxy keeps waiting for the rest of the head.
int run_loris(const std::string& port, int count) {
  asio::io_context io;
  std::vector<tcp::socket> held;
  for (int i = 0; i < count; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port))), ec);
    if (ec) break;
    const std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Slow: ";
    // A failed write is ignored, and the socket is held all the same.
    asio::write(s, asio::buffer(partial), ec);
    held.push_back(std::move(s));
  }
  // Prints how many connections are held, then keeps them open until stdin ends.
  std::printf("held %zu\n", held.size());
  std::fflush(stdout);
  wait_for_stdin_end();
  return 0;
}

}  // namespace

// Dispatches on the exact argument count and the mode name; anything else prints the usage and
// returns 2. A non-numeric count, size or time makes stoi, stoul or stod throw.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "upstream") return run_upstream();
  if (args.size() == 2 && args[0] == "proxy") return run_proxy(args[1]);
  if (args.size() == 4 && args[0] == "ws") return run_ws(args[1], std::stoi(args[2]), std::stoul(args[3]));
  if (args.size() == 4 && args[0] == "tunnels") return run_tunnels(args[1], std::stoi(args[2]), std::stod(args[3]));
  if (args.size() == 2 && args[0] == "largest") return run_largest(args[1]);
  if (args.size() == 3 && args[0] == "loris") return run_loris(args[1], std::stoi(args[2]));
  std::fprintf(stderr, "usage: proxy_bench_helper upstream | proxy <port> | largest <dir> | ws <port> <count> <size> | tunnels <port> <n> <secs> | loris <port> <count>\n");
  return 2;
}
