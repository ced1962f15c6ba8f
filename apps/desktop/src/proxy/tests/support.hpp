// Test helpers: a proxy on private pools, a scripted upstream, and a raw-bytes client.
#pragma once

#include <vk/runtime.hpp>
#include <vk/thread_annotations.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/proxy.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace vorkel::proxy::test {

inline constexpr std::string_view kSecret = "S3cr3t-S3cr3t-S3cr3t-S3cr3t-S3cr3t-S3cr3t-x";
inline constexpr std::string_view kFrontendOrigin = "http://app.localhost";

// Blocking socket helpers; every read gives up after a few seconds so a fault cannot hang the suite.
// A socket is an int on every system: a Winsock SOCKET is a kernel handle, whose value fits 32 bits.
int connect_to(std::uint16_t port);
// A client that reads little into its socket buffer (4 KiB asked), as one that stops reading.
int connect_small_receiver(std::uint16_t port);
// Whether the peer reset the connection within `within`, seen without reading a byte: a client that
// reads nothing sees no FIN, only a reset.
bool reset_within(int fd, std::chrono::milliseconds within);
// A loopback port nobody listens on.
std::uint16_t closed_port();
void send_all(int fd, std::string_view bytes);
void close_fd(int fd);
void shut_send(int fd);  // ends our sending side: the peer reads its end
void shut_both(int fd);
void reset_and_close(int fd);  // the peer sees a reset, not an end
// Whether bytes, the end or an error can be read from fd within `within`.
bool readable_within(int fd, std::chrono::milliseconds within);
// Whether the proxy closed (or reset) the connection within `within`, reading and dropping what comes.
bool closed_within(int fd, std::chrono::milliseconds within);
std::string read_to_eof(int fd);
std::string read_exactly(int fd, std::size_t n);
// Sends `request`, reads the whole answer until the proxy closes.
std::string exchange(std::uint16_t port, std::string_view request);

// Descriptors (Windows: handles) the process holds.
std::size_t open_descriptors();

// An embedded-asset table with the shell's fallbacks.
AssetResolver fixture_assets(std::map<std::string, std::string> files);

// A TCP server on 127.0.0.1 that runs `script` for each accepted connection on its own thread.
class ScriptedUpstream {
 public:
  using Script = std::function<void(int fd, ScriptedUpstream& self)>;
  explicit ScriptedUpstream(Script script);
  ~ScriptedUpstream();
  std::uint16_t port() const { return port_; }
  int connections() const { return accepted_.load(); }

  // What scripts record (requests as received) and what tests wait for.
  void record(std::string bytes);
  std::vector<std::string> records();
  std::string wait_record(std::size_t index);

  // Reads one request (head and Content-Length body) from fd; empty at end of input.
  static std::string read_request(int fd);
  // Script: answer each request on the connection with `answer` (keep-alive unless it says close).
  static Script answering(std::string answer, bool close_after = false);

 private:
  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  vk::Mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> records_ TS_GUARDED_BY(mu_);
  std::vector<std::thread> workers_ TS_GUARDED_BY(mu_);
  std::vector<int> fds_ TS_GUARDED_BY(mu_);
};

// The run time for one test: started here, shut down (with every proxy on it) at the end.
struct ScopedRuntime {
  ScopedRuntime() { vk::runtime::start({.workers = 2, .blocking = 1}); }
  ~ScopedRuntime() { vk::runtime::shutdown(); }
};

// A proxy on a run time of its own; gone with it. One at a time.
class RunningProxy {
 public:
  explicit RunningProxy(std::string sidecar_url, AssetResolver assets = {},
                        std::optional<std::filesystem::path> dev_dir = std::nullopt, ProxyLimits limits = {});
  ~RunningProxy();
  std::uint16_t port() const { return port_; }
  std::string url() const { return url_; }
  void stop() { handle_->stop(); }
  ProxyState& state() const { return handle_->state(); }
  // Replaces {P} with the proxy's port, {S} with the secret, {O} with the proxy's own origin.
  std::string fill(std::string text) const;

 private:
  ScopedRuntime runtime_;
  std::unique_ptr<ProxyHandle> handle_;
  std::string url_;
  std::uint16_t port_ = 0;
};

std::string replace_all(std::string s, std::string_view from, std::string_view to);

}  // namespace vorkel::proxy::test
