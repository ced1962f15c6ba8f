// An in-process HTTP(S) server on 127.0.0.1 for the client's callers' tests: a route table, a request
// log, and answers that misbehave on purpose (no length, cut short, stalled, redirected).
//
// Thread-safety: the server answers on its own thread; route() and requests() may be called from any
// thread at any time.
#pragma once

#include <vk/testing/steps.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::http::testing {

// A certificate authority and a server certificate for 127.0.0.1 and localhost, made per instance and
// never written anywhere but a private scratch folder that the destructor removes.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }  // the CA certificate, PEM
  const std::string& server_certificate() const { return server_cert_; }
  const std::string& server_key() const { return server_key_; }

 private:
  vk::testing::ScratchDir dir_;
  std::filesystem::path ca_file_;
  std::string server_cert_;
  std::string server_key_;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool content_length = true;              // false: no length, the body ends when the connection closes
  std::optional<std::size_t> cut_after;    // announces the whole body, sends this many bytes and closes
  std::optional<std::size_t> stall_after;  // sends this many bytes, then holds the connection open
  std::optional<std::chrono::milliseconds> trickle;  // after stall_after bytes, the rest one byte per interval
  std::uint64_t repeat = 1;                // the body is sent this many times over: a large body, held once

  static Reply redirect(std::string location, int status = 302);
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string user_agent;
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<Reply(const LoggedRequest&)>;

class TestServer {
 public:
  // With a CA: HTTPS with its server certificate; without: plain HTTP.
  explicit TestServer(const TestCa* tls = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short port() const;
  std::string url(std::string_view path = "/") const;  // "https://127.0.0.1:<port>" + path

  // Unknown paths answer 404. A later route for the same path replaces the earlier one.
  void route(std::string path, Reply reply);
  void route(std::string path, Handler handler);

  std::vector<LoggedRequest> requests() const;  // in arrival order

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A port that accepts connections into its backlog but never answers them: a connect that includes a
// TLS handshake waits there until it times out.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  unsigned short port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (connections are refused).
unsigned short closed_port();

}  // namespace vk::http::testing
