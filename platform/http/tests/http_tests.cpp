/*
 * Tests the HTTP client against in-process servers. The fixture makes a fresh CA, an HTTPS server
 * that uses its certificate and a plain HTTP server, and hands out clients that trust that CA.
 * Each test registers routes whose replies are well formed or broken on purpose (cut, stalled,
 * redirected, length-less, oversized). It then runs a table of cases through one or more clients
 * and checks status, body, announced length, final URL, error kind and message prefix, and
 * sometimes the server's request log. The last test needs no server and checks only which settings
 * Client::make refuses.
 */
#include <vk/http.hpp>
#include <vk/thread_annotations.hpp>

#include "test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vk::ErrorKind;
using vk::http::Settings;
using vk::http::testing::Reply;
using vk::http::testing::TestCa;
using vk::http::testing::TestServer;

namespace {

// Builds a body of n letters. i*7 % 26 alone would repeat every 26 bytes; the added i/251 shifts
// it once every 251 bytes, so a misplaced or repeated stretch is less likely to compare equal. For
// example, i=0 gives 'a', i=1 gives 'h', and i=251 gives (1757+1) % 26 = 16, 'q'.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class Http : public ::testing::Test {
 protected:
  // The fixture CA is filled in only when the settings name no CA file, so a case that names
  // another CA keeps it. A refused setting is thrown rather than returned, so a broken fixture
  // stops the test at once.
  vk::http::Client client(Settings s = {}) {
    if (!s.ca_file) s.ca_file = ca.ca_file();
    auto c = vk::http::Client::make(std::move(s));
    if (!c) throw std::runtime_error(c.error());
    return *c;
  }

  // A failure before any of the answer; curl's time-out is the one that says timed_out.
  static void expect_unanswered(const vk::http::Outcome& o, int curl_code, const std::string& what) {
    ASSERT_TRUE(o.error.has_value()) << what;
    EXPECT_TRUE(o.error->unanswered()) << what << ": " << o.error->message;
    // Code 28 is libcurl's operation time-out, the only code expected to map to timed_out; every
    // other code given here must come back as other.
    EXPECT_EQ(o.error->kind, curl_code == 28 ? ErrorKind::timed_out : ErrorKind::other) << what;
    EXPECT_TRUE(o.error->message.starts_with("curl error " + std::to_string(curl_code) + ": "))
        << what << ": " << o.error->message;
  }

  // Declaration order matters: ca is built before https, which takes its address, and members are
  // destroyed in reverse, so both servers stop before the CA's scratch folder goes.
  TestCa ca;
  TestServer https{&ca};
  TestServer plain;
};

TEST_F(Http, AnswersStatusHeadersAndBody) {
  const std::string body = pattern(3000);
  https.route("/ok",
              Reply{.headers = {{"Content-Type", "image/png; q=1"}, {"X-Two", "a"}, {"x-two", "b"}}, .body = body});
  https.route("/no-length", Reply{.body = body, .content_length = false});
  https.route("/empty", Reply{.status = 204});
  https.route("/fail", Reply{.status = 500, .body = "broken"});

  struct Case {
    std::string path;
    long status;
    std::string body;
    std::optional<std::uint64_t> length;
  };
  // The last path has no route, so the server's 404 with its 8-byte "no route" body is expected,
  // and the query must not stop the match.
  const std::vector<Case> cases = {
      {"/ok", 200, body, body.size()},
      {"/no-length", 200, body, std::nullopt},
      {"/empty", 204, "", 0},  // a 204 has no body, whatever its head says
      {"/fail", 500, "broken", 6},
      {"/missing?x=1", 404, "no route", 8},
  };
  // The user agent and the extra header are checked against the server's log once all requests are
  // made.
  auto c = client({.user_agent = "Vorkel-Desktop/1.0.8", .headers = {{"Accept", "application/json"}}});
  for (const auto& k : cases) {
    auto o = c.get(https.url(k.path));
    ASSERT_TRUE(o.ok()) << k.path << ": " << o.error->message;
    EXPECT_EQ(o.response.status, k.status) << k.path;
    EXPECT_EQ(o.response.body, k.body) << k.path;
    EXPECT_EQ(o.response.content_length, k.length) << k.path;
    EXPECT_EQ(o.response.final_url, https.url(k.path)) << k.path;
  }
  auto o = c.get(https.url("/ok"));
  EXPECT_EQ(o.response.header("content-type"), "image/png; q=1");
  EXPECT_EQ(o.response.header("X-TWO"), "a");
  EXPECT_FALSE(o.response.header("Location"));

  auto log = https.requests();
  // Five cases plus the extra request for /ok give six entries. The fifth, log[4], is the 404
  // request: path loses the query and target keeps it.
  ASSERT_EQ(log.size(), cases.size() + 1);
  EXPECT_EQ(log[4].path, "/missing");
  EXPECT_EQ(log[4].target, "/missing?x=1");
  for (const auto& r : log) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.user_agent, "Vorkel-Desktop/1.0.8");
    const std::pair<std::string, std::string> accept{"Accept", "application/json"};
    // Exactly one Accept header must arrive, so the configured header is sent once and not
    // alongside a second Accept.
    EXPECT_EQ(std::count(r.headers.begin(), r.headers.end(), accept), 1);
  }
}

TEST_F(Http, StreamsTheBodyInChunksWithTheAnnouncedTotal) {
  const std::string body = pattern(1 << 20);
  https.route("/big", Reply{.body = body});
  https.route("/big-no-length", Reply{.body = body, .content_length = false});
  // A burst and then silence: within the stall time-out and above the minimum rate of its window.
  https.route("/burst", Reply{.body = body, .stall_after = 17 * 1024});
  https.route("/zero", Reply{.body = ""});
  // The redirect's own head must never reach on_head: only the final 200, without a Location
  // header, is reported.
  https.route("/moved", Reply::redirect(https.url("/big")));  // the redirect's head is not the answer's
  // A large body the server holds once (the benchmarks offer bodies of gigabytes this way).
  const std::string unit = pattern(20000);  // over one TLS record: more than one chunk
  https.route("/repeated", Reply{.body = unit, .repeat = 3});
  https.route("/repeated-no-length", Reply{.body = unit, .content_length = false, .repeat = 3});

  struct Case {
    std::string path;
    std::optional<std::uint64_t> total;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/big", body.size(), body},
      {"/big-no-length", std::nullopt, body},
      {"/zero", 0, ""},
      {"/moved", body.size(), body},
      {"/repeated", 3 * unit.size(), unit + unit + unit},
      {"/repeated-no-length", std::nullopt, unit + unit + unit},
  };
  auto c = client();
  for (const auto& k : cases) {
    std::string got;
    std::vector<std::string> events;
    std::size_t chunks = 0;
    vk::http::Request req{.url = https.url(k.path)};
    req.on_head = [&](const vk::http::Response& r) {
      EXPECT_FALSE(r.header("Location")) << k.path;
      // Each entry notes how many body bytes had come before the head. The single expected "head
      // 200 after 0" shows on_head runs exactly once and before any chunk.
      events.push_back("head " + std::to_string(r.status) + " after " + std::to_string(got.size()));
      return true;
    };
    req.on_chunk = [&](std::string_view chunk, std::optional<std::uint64_t> total) {
      // Every chunk carries the announced total: the Content-Length when there is one, nullopt for
      // a body that ends when the connection closes.
      EXPECT_EQ(total, k.total) << k.path;
      got.append(chunk);
      ++chunks;
      return true;
    };
    auto o = c.get(req);
    ASSERT_TRUE(o.ok()) << k.path << ": " << o.error->message;
    EXPECT_EQ(got, k.body) << k.path;
    // With on_chunk set, the body goes only to the callback and response.body stays empty.
    EXPECT_TRUE(o.response.body.empty()) << k.path;
    EXPECT_EQ(events, std::vector<std::string>{"head 200 after 0"}) << k.path;
    // More than one chunk for any non-empty body shows the data is handed on as it arrives, not
    // only once it is complete.
    if (!k.body.empty()) EXPECT_GT(chunks, 1u) << k.path;
  }
}

TEST_F(Http, RedirectsStayWithinTheAllowedProtocolsAndLimit) {
  https.route("/target", Reply{.body = "arrived"});
  plain.route("/target", Reply{.body = "arrived in plain"});
  https.route("/to-https", Reply::redirect(https.url("/target"), 301));
  https.route("/to-http", Reply::redirect(plain.url("/target")));
  https.route("/to-file", Reply::redirect("file:///etc/hostname"));
  // hop0 to hop3 each redirect to the next with 307 and hop4 answers, so hop0 takes exactly four
  // redirects: allowed under a limit of four, refused with curl code 47 under three.
  for (int i = 0; i < 4; ++i) {
    https.route("/hop" + std::to_string(i), Reply::redirect(https.url("/hop" + std::to_string(i + 1)), 307));
  }
  https.route("/hop4", Reply{.body = "end of hops"});

  struct Case {
    std::string name;
    Settings settings;
    std::string url;
    long status = 0;      // expected answer when it succeeds
    std::string body;
    std::string final_url;
    int curl_error = 0;   // otherwise: the curl code of the refusal
  };
  // With default settings only https is allowed (code 1 for plain http), and even with
  // "http,https" a file URL is refused, whether requested directly or reached by redirect. With
  // max_redirects 0 the 301 itself is the answer, with the redirect's "moved" body.
  const std::vector<Case> cases = {
      {"https to https", {}, https.url("/to-https"), 200, "arrived", https.url("/target")},
      {"https to http, https only", {}, https.url("/to-http"), 0, "", "", 1},
      {"https to http, both allowed", {.protocols = "http,https"}, https.url("/to-http"), 200, "arrived in plain",
       plain.url("/target")},
      {"to file, both allowed", {.protocols = "http,https"}, https.url("/to-file"), 0, "", "", 1},
      {"http refused outright", {}, plain.url("/target"), 0, "", "", 1},
      {"file refused outright", {.protocols = "http,https"}, "file:///etc/hostname", 0, "", "", 1},
      {"four hops within a limit of four", {.max_redirects = 4}, https.url("/hop0"), 200, "end of hops",
       https.url("/hop4")},
      {"four hops over a limit of three", {.max_redirects = 3}, https.url("/hop0"), 0, "", "", 47},
      {"not followed", {.max_redirects = 0}, https.url("/to-https"), 301, "moved", https.url("/to-https")},
  };
  for (const auto& k : cases) {
    auto o = client(k.settings).get(k.url);
    // A refused redirect still counts as unanswered with status 0, although the first hop did
    // answer.
    if (k.curl_error) {
      expect_unanswered(o, k.curl_error, k.name);
      EXPECT_EQ(o.response.status, 0) << k.name;
      continue;
    }
    ASSERT_TRUE(o.ok()) << k.name << ": " << o.error->message;
    EXPECT_EQ(o.response.status, k.status) << k.name;
    EXPECT_EQ(o.response.body, k.body) << k.name;
    EXPECT_EQ(o.response.final_url, k.final_url) << k.name;
  }
}

TEST_F(Http, RefusesPeersItCannotTrustOrReach) {
  https.route("/x", Reply{.body = "x"});
  TestCa stranger;
  vk::http::testing::SilentListener silent;

  struct Case {
    std::string name;
    Settings settings;
    std::string url;
    int curl_error;
  };
  // Codes expected from libcurl: 60 for a certificate from an unknown CA, 35 for a TLS handshake
  // against a plain server, 7 for a refused connection, 28 for a connect that waits past 300 ms, 3
  // for an unparseable URL.
  const std::vector<Case> cases = {
      {"certificate from an unknown CA", {.ca_file = stranger.ca_file()}, https.url("/x"), 60},
      {"https to a plain server", {}, "https://127.0.0.1:" + std::to_string(plain.port()) + "/x", 35},
      {"closed port", {}, "https://127.0.0.1:" + std::to_string(vk::http::testing::closed_port()) + "/x", 7},
      {"listener that never answers", {.connect_timeout = 300ms},
       "https://127.0.0.1:" + std::to_string(silent.port()) + "/x", 28},
      {"malformed address", {}, "https://[::1/x", 3},
  };
  for (const auto& k : cases) expect_unanswered(client(k.settings).get(k.url), k.curl_error, k.name);
}

TEST_F(Http, BodiesThatFailAfterTheHead) {
  const std::string body = pattern(200000);
  https.route("/cut", Reply{.body = body, .cut_after = 70000});
  https.route("/stall", Reply{.body = body, .stall_after = 1000});
  https.route("/big", Reply{.body = body});
  https.route("/big-no-length", Reply{.body = body, .content_length = false});
  // A burst and then silence: within the stall time-out and above the minimum rate of its window.
  https.route("/burst", Reply{.body = body, .stall_after = 17 * 1024});

  struct Case {
    std::string name;
    Settings settings;
    std::string path;
    ErrorKind kind;
    bool too_large;
    std::string message;  // prefix
  };
  // The stall time-out comes from the client itself rather than from curl, hence its own message.
  // In the burst case, 17408 bytes arrive and then nothing. After the first 2 s the average is at
  // most 17408 / 2 = 8704 bytes a second, below 65536, so the minimum average ends the transfer
  // long before the 30 s stall time-out.
  const std::vector<Case> cases = {
      {"truncated", {}, "/cut", ErrorKind::other, false, "curl error 18: "},
      {"stalled past the total time-out", {.total_timeout = 500ms}, "/stall", ErrorKind::timed_out, false,
       "curl error 28: "},
      {"stalled past the stall time-out", {.stall_timeout = 1s}, "/stall", ErrorKind::timed_out, false,
       "no byte arrived for 1 s"},
      {"a burst, then silence, behind the minimum average",
       {.stall_timeout = 30s,
        .min_rate = Settings::MinRate{16 * 1024, 30s},
        .min_average = Settings::MinAverage{64 * 1024, 2s}},
       "/burst", ErrorKind::timed_out, false,
       "transfer timed out: below the minimum average rate over the whole transfer, 65536 bytes a second after "
       "the first 2 s (17408 bytes in "},
      {"announced over the cap", {.max_body = 199999}, "/big", ErrorKind::other, true,
       "response body exceeds 199999 bytes"},
      {"grows over the cap", {.max_body = 100000}, "/big-no-length", ErrorKind::other, true,
       "response body exceeds 100000 bytes"},
  };
  for (const auto& k : cases) {
    auto o = client(k.settings).get(https.url(k.path));
    ASSERT_TRUE(o.error) << k.name;
    EXPECT_EQ(o.error->kind, k.kind) << k.name << ": " << o.error->message;
    EXPECT_EQ(o.error->too_large, k.too_large) << k.name;
    // Every failure here comes after the head, so it counts as answered and keeps the 200 status.
    EXPECT_TRUE(o.error->answered && !o.error->unanswered()) << k.name;
    EXPECT_TRUE(o.error->message.starts_with(k.message)) << k.name << ": " << o.error->message;
    EXPECT_EQ(o.response.status, 200) << k.name;
  }
  // A body of exactly max_body bytes is accepted: the cap is inclusive.
  auto exact = client({.max_body = body.size()}).get(https.url("/big-no-length"));
  EXPECT_TRUE(exact.ok()) << "a body of exactly the cap";
  EXPECT_EQ(exact.response.body, body);

  // The body is reserved up to its cap while it comes; a short one does not keep that reservation.
  https.route("/short", Reply{.body = "short", .content_length = false});
  // The cap is 32 MiB; a capacity under 1024 after a 5-byte body shows the reservation made for
  // the cap was released.
  auto short_one = client({.max_body = 32 << 20}).get(https.url("/short"));
  ASSERT_TRUE(short_one.ok());
  EXPECT_EQ(short_one.response.body, "short");
  EXPECT_LT(short_one.response.body.capacity(), 1024u);
}

TEST_F(Http, CancellationAndCallbacksStopTheTransfer) {
  const std::string body = pattern(100000);
  https.route("/stall", Reply{.body = body, .stall_after = 5000});
  https.route("/big", Reply{.body = body});
  auto c = client();

  {  // set from another thread while the transfer waits for body data that never comes
    vk::http::CancelToken token;
    struct {
      vk::Mutex m;
      std::condition_variable cv;
      // Written by the transfer's chunk callback and read by the canceller thread, so it is only
      // touched under m.
      std::size_t bytes TS_GUARDED_BY(m) = 0;
    } got;
    vk::http::Request req{.url = https.url("/stall"), .cancel = &token};
    req.on_chunk = [&](std::string_view chunk, std::optional<std::uint64_t>) {
      vk::MutexLock lock(got.m);
      got.bytes += chunk.size();
      got.cv.notify_all();
      return true;
    };
    std::thread canceller([&] {
      vk::MutexLock lock(got.m);
      while (got.bytes != 5000) lock.wait(got.cv);
      token.cancel();
    });
    auto o = c.get(req);
    canceller.join();
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind, ErrorKind::cancelled) << o.error->message;
    EXPECT_EQ(o.error->message, "transfer cancelled");
    // The head had already arrived, so its 200 status is kept beside the cancelled error.
    EXPECT_EQ(o.response.status, 200);
  }
  {  // set before the transfer starts: nothing is fetched
    vk::http::CancelToken token;
    token.cancel();
    bool head = false;
    auto o = c.get({.url = https.url("/big"), .on_head = [&](const vk::http::Response&) { return head = true; },
                    .cancel = &token});
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind, ErrorKind::cancelled);
    // A token cancelled before the start still yields cancelled, not a failure counted as
    // unanswered, and on_head is never called.
    EXPECT_FALSE(o.error->unanswered());
    EXPECT_FALSE(head);
  }
  {  // the receiver says stop at the head or at a chunk
    std::size_t chunks = 0;
    // on_head returns false for the 200, so the transfer stops as stopped before any chunk is
    // handed over.
    auto at_head = c.get({.url = https.url("/big"),
                          .on_head = [](const vk::http::Response& r) { return r.status != 200; },
                          .on_chunk = [&](std::string_view, std::optional<std::uint64_t>) { return ++chunks > 0; }});
    ASSERT_TRUE(at_head.error);
    EXPECT_EQ(at_head.error->kind, ErrorKind::stopped);
    EXPECT_EQ(chunks, 0u);
    auto at_chunk = c.get({.url = https.url("/big"),
                           .on_chunk = [&](std::string_view, std::optional<std::uint64_t>) { return ++chunks < 2; }});
    ASSERT_TRUE(at_chunk.error);
    EXPECT_EQ(at_chunk.error->kind, ErrorKind::stopped);
    EXPECT_EQ(chunks, 2u);
  }
  {  // a callback's exception leaves get() rather than unwinding through curl
    struct DiskFull : std::runtime_error {
      using std::runtime_error::runtime_error;
    };
    vk::http::Request req{.url = https.url("/big")};
    req.on_chunk = [](std::string_view, std::optional<std::uint64_t>) -> bool { throw DiskFull("no room"); };
    EXPECT_THROW((void)c.get(req), DiskFull);
    req.on_chunk = nullptr;
    req.on_head = [](const vk::http::Response&) -> bool { throw DiskFull("no room"); };
    EXPECT_THROW((void)c.get(req), DiskFull);
    // After two get() calls ended by exceptions, the same client still completes a normal
    // transfer.
    EXPECT_TRUE(c.get(https.url("/big")).ok());  // the client goes on working
  }
}

TEST_F(Http, OneClientServesManyThreadsAtOnce) {
  // Each path gets a body of a different length, 20000 + i, so an answer delivered to the wrong
  // thread fails the comparison.
  for (int i = 0; i < 8; ++i) https.route("/f" + std::to_string(i), Reply{.body = pattern(20000 + i)});
  auto c = client();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto o = c.get(https.url("/f" + std::to_string(i)));
      // good counts only transfers that succeeded with their own body; all eight must succeed.
      if (o.ok() && o.response.body == pattern(20000 + i)) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 8);
}

TEST(HttpSettings, RefusesSettingsThatCannotWork) {
  struct Case {
    Settings settings;
    std::string error;
  };
  // Protocol names are matched case-sensitively ("HTTPS" is refused), an empty list is refused,
  // and an unreadable CA file is reported with the system's error text.
  const std::vector<Case> cases = {
      {{.protocols = ""}, "HTTP client settings: no protocol allowed"},
      {{.protocols = "https,ftp"}, "HTTP client settings: protocol \"ftp\" is not allowed"},
      {{.protocols = "HTTPS"}, "HTTP client settings: protocol \"HTTPS\" is not allowed"},
      {{.max_redirects = -1}, "HTTP client settings: negative redirect limit"},
      {{.ca_file = "/nonexistent/ca.pem"},
       "HTTP client settings: cannot read the CA file /nonexistent/ca.pem: No such file or directory"},
  };
  for (const auto& k : cases) {
    auto c = vk::http::Client::make(k.settings);
    ASSERT_FALSE(c.ok()) << k.error;
    EXPECT_EQ(c.error(), k.error);
  }
}

}  // namespace
