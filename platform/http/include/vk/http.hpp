// HTTP client on libcurl: GET with a protocol allow-list that also binds every redirect, a redirect
// limit, time-outs, TLS verification that cannot be turned off, streaming through callbacks, a body
// cap and cancellation.
//
// Blocking: a transfer runs on the calling thread, so callers run it on the run time's blocking pool
// (runtime::run_blocking). Thread-safety: a Client is immutable and may be used from any number of
// threads at once; each transfer has its own curl handles. The callbacks of a transfer run on the thread
// that called get(); an exception they throw stops the transfer and leaves get() once curl is done.
#pragma once

#include <vk/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::http {

struct Settings {
  // Comma-separated schemes, "https" or "http,https"; the request and every redirect must use one.
  std::string protocols = "https";
  long max_redirects = 10;  // 0: redirects are not followed but answered as they are
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};  // includes the TLS handshake
  // From the start of the request to the end of its body; none: no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Ends a transfer through which no byte has moved for this long (whole seconds); none: no limit.
  std::optional<std::chrono::seconds> stall_timeout;
  // Ends a transfer whose body brings fewer than `bytes` in any `window` from its start: a trickle
  // that keeps the stall time-out away still ends. None: no limit.
  struct MinRate {
    std::uint64_t bytes = 0;
    std::chrono::milliseconds window{0};
  };
  std::optional<MinRate> min_rate;
  // An overall bound that grows with the size: ends a transfer that, past its first `grace`, has
  // brought fewer than `bytes_per_second` for each second after it. Bursts between long pauses,
  // which keep both limits above away, still end. None: no limit.
  struct MinAverage {
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds grace{0};
  };
  std::optional<MinAverage> min_average;
  // Certificate authorities to trust instead of the system's (tests bring their own).
  std::optional<std::filesystem::path> ca_file;
  std::string user_agent;
  std::vector<std::pair<std::string, std::string>> headers;  // sent with every request
  std::optional<std::uint64_t> max_body;                     // larger bodies fail
};

namespace detail {
class CancelRegistration;
}

// Set from any thread; a transfer that carries it stops soon after (a waiting transfer within
// milliseconds, not at its next time-out).
class CancelToken {
 public:
  CancelToken();
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void cancel();
  bool cancelled() const;

  struct State;

 private:
  friend class detail::CancelRegistration;
  std::shared_ptr<State> state_;
};

struct Header {
  std::string name;  // as received
  std::string value;
};

struct Response {
  long status = 0;  // 0 until the final response's head has arrived
  std::string final_url;
  std::vector<Header> headers;                // of the final response, in order
  // The body's length as the head frames it (Content-Length; 0 for a 204); none when the body runs to
  // the connection's close or comes in chunks.
  std::optional<std::uint64_t> content_length;
  std::string body;                           // filled only when the request has no on_chunk

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Why a transfer stopped, and how far it came.
struct TransferError {
  // cancelled: the token was set; stopped: on_head or on_chunk answered false (or threw); timed_out: a
  // time-out passed; other: the transport failed, or the body exceeds max_body.
  vk::ErrorKind kind = vk::ErrorKind::other;
  std::string message;     // "curl error N: <what curl says>" for transport errors
  bool answered = false;   // the final answer's head had arrived
  bool too_large = false;  // the body exceeds max_body

  // The transport failed before any of the final answer arrived: a refused address or scheme, the
  // connection, TLS, redirects, a time-out.
  bool unanswered() const {
    return !answered && (kind == vk::ErrorKind::other || kind == vk::ErrorKind::timed_out);
  }
  vk::Error error() const { return vk::Error{message, kind}; }
};

struct Request {
  std::string url;
  // Called once the final response's head is in, before any of its body; false stops the transfer.
  std::function<bool(const Response&)> on_head;
  // Called for each piece of the body, with the announced length when there is one; false stops the
  // transfer. When set, Response::body stays empty.
  std::function<bool(std::string_view chunk, std::optional<std::uint64_t> total)> on_chunk;
  const CancelToken* cancel = nullptr;  // must outlive the transfer
};

struct Outcome {
  Response response;  // as far as it arrived
  std::optional<TransferError> error;

  bool ok() const { return !error; }  // a non-2xx status is still ok: it is an answer
};

// The process's TLS set-up, before anything else uses the TLS library; later calls change nothing.
// On Windows the library reads no configuration file: each place it would look is one that others
// than administrators may be able to write, and a configuration can load code. Elsewhere the
// system's configuration applies. Client::make calls it.
void init_tls();

// The standard reason phrase of a status code ("Not Found"), or "" when it has none.
std::string_view reason_phrase(long status);

class Client {
 public:
  // Fails when the settings cannot work: a protocol other than http and https, a CA file that cannot
  // be read.
  static Result<Client> make(Settings settings);

  Outcome get(const Request& request) const;
  Outcome get(std::string url) const { return get(Request{.url = std::move(url)}); }

  const Settings& settings() const { return *settings_; }

 private:
  explicit Client(std::shared_ptr<const Settings> s) : settings_(std::move(s)) {}
  std::shared_ptr<const Settings> settings_;
};

}  // namespace vk::http
