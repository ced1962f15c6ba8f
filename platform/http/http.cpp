#include <vk/http.hpp>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <vk/text.hpp>
#include <vk/thread_annotations.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>

namespace vk::http {

struct CancelToken::State {
  std::atomic<bool> cancelled{false};  // read without the lock by the transfer's progress check
  vk::Mutex mutex;                     // also keeps a registered multi handle alive while woken
  std::vector<CURLM*> waiting TS_GUARDED_BY(mutex);  // transfers blocked in curl_multi_poll
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}
CancelToken::~CancelToken() = default;

void CancelToken::cancel() {
  state_->cancelled.store(true);
  vk::MutexLock lock(state_->mutex);
  for (CURLM* m : state_->waiting) curl_multi_wakeup(m);
}

bool CancelToken::cancelled() const { return state_->cancelled.load(); }

std::optional<std::string_view> Response::header(std::string_view name) const {
  auto it = std::find_if(headers.begin(), headers.end(), [name](const Header& h) { return vk::text::ascii_iequals(h.name, name); });
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value);
}

namespace detail {

// Registers a multi handle with a cancel token for as long as the transfer waits on it.
class CancelRegistration {
 public:
  CancelRegistration(const CancelToken* token, CURLM* m) : state_(token ? token->state_.get() : nullptr), m_(m) {
    if (!state_) return;
    vk::MutexLock lock(state_->mutex);
    state_->waiting.push_back(m_);
  }
  ~CancelRegistration() {
    if (!state_) return;
    vk::MutexLock lock(state_->mutex);
    std::erase(state_->waiting, m_);
  }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

 private:
  CancelToken::State* state_;
  CURLM* m_;
};

}  // namespace detail

namespace {

std::once_flag g_curl_init;

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
};

struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() { curl_easy_cleanup(h); }
};

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

class Transfer {
 public:
  Transfer(const Settings& settings, const Request& request) : settings_(settings), request_(request) {}

  Outcome run();

 private:
  // No exception may cross curl's C frames: one thrown by a caller's callback stops the transfer and
  // is rethrown from get() once curl has let go.
  template <bool (Transfer::*Step)(std::string_view)>
  static size_t guarded(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    try {
      return (t->*Step)({data, size * n}) ? size * n : 0;
    } catch (...) {
      t->thrown_ = std::current_exception();
      t->stop(vk::ErrorKind::stopped, "transfer stopped");
      return 0;
    }
  }
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->check_cancel() ? 0 : 1;
  }

  bool header_line(std::string_view line);
  bool end_of_head();
  bool body(std::string_view chunk);
  void reserve_body();
  bool check_cancel();
  bool stop(vk::ErrorKind kind, std::string message) {
    if (!stopped_) stopped_ = failure(kind, std::move(message));
    return false;
  }
  bool stop_too_large() {
    if (!stopped_) {
      const std::string limit = std::to_string(*settings_.max_body);
      stopped_ = failure(vk::ErrorKind::other, "response body exceeds " + limit + " bytes");
      stopped_->too_large = true;
    }
    return false;
  }
  TransferError failure(vk::ErrorKind kind, std::string message) const {
    return TransferError{.kind = kind, .message = std::move(message), .answered = final_head_};
  }
  bool follows_redirects() const { return settings_.max_redirects > 0; }
  // Whether the window that has just closed brought fewer bytes than the minimum rate asks; a new
  // window starts each time one closes.
  bool too_slow() {
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ < settings_.min_rate->window) return false;
    const bool slow = received_ - window_bytes_ < settings_.min_rate->bytes;
    window_start_ = now;
    window_bytes_ = received_;
    return slow;
  }
  // Whether the body is behind the minimum average rate (see Settings::min_average).
  bool behind_average() const {
    const auto& avg = *settings_.min_average;
    const auto past = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_ - avg.grace).count();
    return past > 0 && static_cast<double>(received_) < past * static_cast<double>(avg.bytes_per_second);
  }
  std::string behind_average_text() const {
    const auto& avg = *settings_.min_average;
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    const bool whole = avg.grace.count() % 1000 == 0;
    const std::string grace = whole ? std::to_string(avg.grace.count() / 1000) + " s" : std::to_string(avg.grace.count()) + " ms";
    return "transfer timed out: below the minimum average rate over the whole transfer, " +
           std::to_string(avg.bytes_per_second) + " bytes a second after the first " + grace + " (" +
           std::to_string(received_) + " bytes in " + std::to_string(took.count()) + " s)";
  }

  const Settings& settings_;
  const Request& request_;
  Easy easy_;
  Response response_;
  std::optional<TransferError> stopped_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  // The head being read; several arrive when redirects are followed or a 1xx comes first.
  long head_status_ = 0;
  bool head_has_location_ = false;
  std::vector<Header> head_headers_;
  bool final_head_ = false;
  std::uint64_t received_ = 0;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // When a byte of the answer last arrived (or the transfer started).
  std::chrono::steady_clock::time_point moved_ = started_;
  // The minimum rate's current window: when it began and the body bytes by then.
  std::chrono::steady_clock::time_point window_start_ = moved_;
  std::uint64_t window_bytes_ = 0;
  std::exception_ptr thrown_;
};

bool Transfer::check_cancel() {
  if (request_.cancel && request_.cancel->cancelled()) return stop(vk::ErrorKind::cancelled, "transfer cancelled");
  return true;
}

bool Transfer::header_line(std::string_view line) {
  if (!check_cancel()) return false;
  moved_ = std::chrono::steady_clock::now();
  if (line.starts_with("HTTP/")) {
    head_status_ = 0;  // "HTTP/1.1 200 OK", "HTTP/2 200"
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), head_status_);
    }
    head_has_location_ = false;
    head_headers_.clear();
    return true;
  }
  if (line == "\r\n" || line == "\n") return end_of_head();
  if (line.empty()) return true;
  if ((line.front() == ' ' || line.front() == '\t') && !head_headers_.empty()) {  // folded continuation
    head_headers_.back().value += " ";
    head_headers_.back().value += trim_blank(line);
    return true;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  Header h{std::string(trim_blank(line.substr(0, colon))), std::string(trim_blank(line.substr(colon + 1)))};
  if (vk::text::ascii_iequals(h.name, "Location")) head_has_location_ = true;
  head_headers_.push_back(std::move(h));
  return true;
}

// The head of an answer that curl will follow, or of an interim 1xx, is not the answer.
bool Transfer::end_of_head() {
  if (head_status_ >= 100 && head_status_ < 200) return true;
  if (follows_redirects() && head_status_ >= 300 && head_status_ < 400 && head_has_location_) return true;
  final_head_ = true;
  response_.status = head_status_;
  response_.headers = std::move(head_headers_);
  head_headers_.clear();
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy_.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    response_.content_length = static_cast<std::uint64_t>(length);
  }
  if (const char* url = nullptr; curl_easy_getinfo(easy_.h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
    response_.final_url = url;
  }
  if (settings_.max_body && response_.content_length && *response_.content_length > *settings_.max_body) {
    return stop_too_large();
  }
  if (request_.on_head && !request_.on_head(response_)) return stop(vk::ErrorKind::stopped, "transfer stopped");
  return true;
}

bool Transfer::body(std::string_view chunk) {
  if (!check_cancel()) return false;
  moved_ = std::chrono::steady_clock::now();
  received_ += chunk.size();
  if (settings_.max_body && received_ > *settings_.max_body) {
    return stop_too_large();
  }
  if (request_.on_chunk) {
    if (!request_.on_chunk(chunk, response_.content_length)) return stop(vk::ErrorKind::stopped, "transfer stopped");
  } else {
    if (response_.body.empty()) reserve_body();
    response_.body.append(chunk);
  }
  return true;
}

// A body held whole grows without a second copy of itself (a doubling string near its bound holds its
// old copy and one twice as large): the declared length, or else the bound, is reserved once, and
// pages are taken only as they are written. Past kMaxBodyReserve the string grows as usual.
void Transfer::reserve_body() {
  constexpr std::uint64_t kMaxBodyReserve = 64 * 1024 * 1024;
  const std::optional<std::uint64_t> expected = response_.content_length ? response_.content_length : settings_.max_body;
  if (expected && *expected <= kMaxBodyReserve) response_.body.reserve(static_cast<std::size_t>(*expected));
}

Outcome Transfer::run() {
  CURL* e = easy_.h;
  if (!e) return {{}, failure(vk::ErrorKind::other, "curl error: cannot create a transfer")};
  Slist headers;
  for (const auto& [name, value] : settings_.headers) {
    headers.list = curl_slist_append(headers.list, (name + ": " + value).c_str());
  }
  curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, settings_.protocols.c_str());
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, settings_.protocols.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follows_redirects() ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, settings_.max_redirects);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  if (settings_.total_timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout->count()));
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings_.ca_file) {
    // curl takes UTF-8 file names (on Windows, c_str() is wide).
    curl_easy_setopt(e, CURLOPT_CAINFO, vk::text::path_utf8(*settings_.ca_file).c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else {
#ifdef _WIN32
    // OpenSSL has no store of its own on Windows: trust what the system trusts.
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
  if (!settings_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  if (headers.list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::guarded<&Transfer::header_line>);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::guarded<&Transfer::body>);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);

  // A multi handle of its own, so that a cancellation wakes the transfer out of its wait at once.
  CURLM* m = curl_multi_init();
  if (!m) return {{}, failure(vk::ErrorKind::other, "curl error: cannot create a transfer")};
  CURLcode result = CURLE_OK;
  std::string multi_error;
  curl_multi_add_handle(m, e);
  {
    detail::CancelRegistration registration(request_.cancel, m);
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc == CURLM_OK && running && check_cancel()) mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        multi_error = "curl multi error " + std::to_string(mc) + ": " + curl_multi_strerror(mc);
        break;
      }
      if (!running || stopped_) break;
      // Watched here rather than by curl's low-speed limit, which averages over several seconds; the
      // wait above wakes at least once a second.
      if (settings_.stall_timeout && std::chrono::steady_clock::now() - moved_ >= *settings_.stall_timeout) {
        stop(vk::ErrorKind::timed_out,
             "no byte arrived for " + std::to_string(settings_.stall_timeout->count()) + " s");
        break;
      }
      if (settings_.min_rate && too_slow()) {
        stop(vk::ErrorKind::other,
             "fewer than " + std::to_string(settings_.min_rate->bytes) + " bytes arrived in " +
                 std::to_string(settings_.min_rate->window.count()) + " ms");
        break;
      }
      if (settings_.min_average && behind_average()) {
        stop(vk::ErrorKind::timed_out, behind_average_text());
        break;
      }
    }
  }
  int left = 0;
  bool done = false;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      result = msg->data.result;
      done = true;
    }
  }
  curl_multi_remove_handle(m, e);
  curl_multi_cleanup(m);

  if (const char* url = nullptr; curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
    response_.final_url = url;
  }
  if (thrown_) std::rethrow_exception(thrown_);
  // A bound reserved for a short body is not kept with the answer.
  if (response_.body.capacity() > 2 * response_.body.size() + 4096) response_.body.shrink_to_fit();
  Outcome out{std::move(response_), std::nullopt};
  if (stopped_) {
    out.error = std::move(stopped_);
  } else if (!multi_error.empty()) {
    out.error = failure(vk::ErrorKind::other, multi_error);
  } else if (!done) {
    out.error = failure(vk::ErrorKind::other, "curl error: the transfer ended without a result");
  } else if (result != CURLE_OK) {
    std::string detail = errbuf_[0] ? std::string(trim_blank(errbuf_)) : curl_easy_strerror(result);
    const auto kind = result == CURLE_OPERATION_TIMEDOUT ? vk::ErrorKind::timed_out : vk::ErrorKind::other;
    out.error = failure(kind, "curl error " + std::to_string(result) + ": " + detail);
  }
  return out;
}

}  // namespace

void init_tls() {
#ifdef _WIN32
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#else
  OPENSSL_init_ssl(0, nullptr);
#endif
}

Result<Client> Client::make(Settings settings) {
  // Ours first: curl's own set-up would load the configuration.
  std::call_once(g_curl_init, [] {
    init_tls();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  std::string_view list = settings.protocols;
  if (list.empty()) return error("HTTP client settings: no protocol allowed");
  while (!list.empty()) {
    auto comma = list.find(',');
    auto name = list.substr(0, comma);
    if (name != "http" && name != "https") {
      return error("HTTP client settings: protocol \"" + std::string(name) + "\" is not allowed");
    }
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  if (settings.max_redirects < 0) return error("HTTP client settings: negative redirect limit");
  if (settings.ca_file) {
    std::ifstream in(*settings.ca_file);
    if (!in) {
      return errno_error(errno, "HTTP client settings: cannot read the CA file " + settings.ca_file->string());
    }
  }
  return Client(std::make_shared<const Settings>(std::move(settings)));
}

Outcome Client::get(const Request& request) const { return Transfer(*settings_, request).run(); }

}  // namespace vk::http
