// Raw request bytes in, exact answer bytes out: checks, preflights, files, forwarding and errors.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#endif

#include "event_loops.hpp"
#include "support.hpp"

namespace vorkel::proxy {
namespace {

using test::exchange;
using test::RunningProxy;
using test::ScriptedUpstream;

// Drives a running proxy over real sockets and compares every answer byte for byte with a
// hand-written expected string. Requests and answers carry placeholders such as {P} and {O}, which
// proxy.fill replaces before sending and before comparing, so one table serves whatever port the
// proxy got. Each table of cases runs against one RunningProxy, built over a sidecar URL and a
// fixture site; the forwarding cases also start a ScriptedUpstream and check the bytes it records.
// The last tests cover running out of descriptors in a child process and start-up failures on bad
// URLs. kSite is the fixture site: an entry page and one script, whose bodies reappear verbatim in
// the expected answers.
const std::map<std::string, std::string> kSite = {{"/index.html", "<html>idx</html>"}, {"/assets/app.js", "js!"}};

// One exchange: a name printed on failure, the raw request sent, and the answer expected before
// the proxy closes.
struct Case {
  const char* name;
  std::string request;
  std::string answer;  // exact; empty: closed without an answer
};

// Sent as Access-Control-Allow-Headers when an origin is present but the preflight asks for no
// headers, and also on 502 and forwarded answers to a request with an origin; without an origin
// those answers carry "*" instead.
constexpr const char* kDefaultAllowHeaders = "Content-Type, Authorization, X-Requested-With, Cache-Control, Pragma";

// Everything the proxy answers by itself; the sidecar is down.
TEST(ProxyAnswers, OwnAnswersByteForByte) {
  // Nothing listens on this port, so every forwarded request fails with "Connection refused",
  // which error_body spells out.
  const std::uint16_t down = test::closed_port();
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(down) + "/", test::fixture_assets(kSite));
  // Refusals carry no CORS headers at all, unlike the 413 and 502 answers below.
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string too_big =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // With no Origin the file answer uses the wildcard origin and omits credentials and Vary;
  // compare the "{O}" cases.
  const std::string index_any =
      "HTTP/1.1 200 OK\r\nContent-Length: 16\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Cache-Control: no-cache, no-store, must-revalidate\r\nAccess-Control-Allow-Origin: *\r\n\r\n<html>idx</html>";
  // Host plus 100 "X: 1" lines makes 101 header lines. The case expects 431 for this, not 403 or
  // 400.
  std::string many_headers = "GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n";
  for (int i = 0; i < 100; ++i) many_headers += "X: 1\r\n";

  // The 502 body names the full upstream URL and the system error text, and its length feeds the
  // Content-Length of the expected answer.
  const std::string error_body = "Desktop proxy error: request to http://127.0.0.1:" + std::to_string(down) +
                                 "/api/x failed: Connection refused";

  // Refusals are mixed with successes so that a check running in the wrong order shows up as a
  // mismatch. For example, "header line too long" has no Host at all, yet expects 431 rather than
  // 403, so the size limits must be checked before the host. Two Access-Control-Request-Headers
  // lines yield only the first value, "x-a". A lowercase second "origin" still counts as a
  // duplicate. The two 413 lengths are refused from the head alone, since no body bytes follow.
  const Case cases[] = {
      {"index without origin", "GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", index_any},
      {"localhost host", "GET / HTTP/1.1\r\nHost: LOCALHOST:{P}\r\n\r\n", index_any},
      {"a pipelined second request gets no answer",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\nGET /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n",
       index_any},
      {"head of a file from our origin",
       "HEAD /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: {O}\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n"
       "Content-Type: text/javascript; charset=utf-8\r\nCache-Control: no-cache, no-store, must-revalidate\r\n"
       "Access-Control-Allow-Origin: {O}\r\nAccess-Control-Allow-Credentials: true\r\nVary: Origin\r\n\r\n"},
      {"packaged front-end origin",
       "GET /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: http://app.localhost\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n"
       "Content-Type: text/javascript; charset=utf-8\r\nCache-Control: no-cache, no-store, must-revalidate\r\n"
       "Access-Control-Allow-Origin: http://app.localhost\r\nAccess-Control-Allow-Credentials: true\r\n"
       "Vary: Origin\r\n\r\njs!"},
      {"preflight with requested headers",
       "OPTIONS /api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: {O}\r\nAccess-Control-Request-Headers: x-a\r\n"
       "Access-Control-Request-Headers: x-b\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\nAccess-Control-Allow-Origin: {O}\r\n"
       "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, PATCH, OPTIONS, HEAD\r\n"
       "Access-Control-Allow-Headers: x-a\r\nAccess-Control-Max-Age: 86400\r\n"
       "Access-Control-Allow-Credentials: true\r\nVary: Origin, Access-Control-Request-Headers\r\n\r\n"},
      {"preflight with origin, default headers",
       "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: {O}\r\n\r\n",
       std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n"
                   "Access-Control-Allow-Origin: {O}\r\n"
                   "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, PATCH, OPTIONS, HEAD\r\n"
                   "Access-Control-Allow-Headers: ") +
           kDefaultAllowHeaders +
           "\r\nAccess-Control-Max-Age: 86400\r\nAccess-Control-Allow-Credentials: true\r\n"
           "Vary: Origin, Access-Control-Request-Headers\r\n\r\n"},
      {"preflight without origin",
       "OPTIONS /x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nAccess-Control-Request-Headers: x-a\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n"
       "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, PATCH, OPTIONS, HEAD\r\n"
       "Access-Control-Allow-Headers: *\r\nAccess-Control-Max-Age: 86400\r\n\r\n"},
      {"foreign origin", "GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: http://127.0.0.1:1\r\n\r\n", forbidden},
      {"foreign origin on a preflight",
       "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: http://evil.example\r\n\r\n", forbidden},
      // Two origins are refused whatever their order, even when both are ours.
      {"two origins, the last foreign",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: {O}\r\nOrigin: http://evil.example\r\n\r\n", forbidden},
      {"two origins, the last ours",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: http://evil.example\r\nOrigin: {O}\r\n\r\n", forbidden},
      {"two origins, both ours",
       "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: {O}\r\norigin: {O}\r\nContent-Length: 2\r\n\r\nhi",
       forbidden},
      {"foreign host", "GET / HTTP/1.1\r\nHost: evil.example:{P}\r\n\r\n", forbidden},
      {"host on another port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", forbidden},
      {"host without port", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", forbidden},
      {"no host", "GET / HTTP/1.1\r\n\r\n", forbidden},
      {"second host foreign", "GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nHost: evil.example\r\n\r\n", forbidden},
      {"transfer-encoding",
       "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", bad},
      {"space before colon", "GET / HTTP/1.1\r\nHost : 127.0.0.1:{P}\r\n\r\n", bad},
      {"folded line", "GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nX-A: 1\r\n 2\r\n\r\n", bad},
      {"not UTF-8", "GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nX-A: \xFF\r\n\r\n", bad},
      {"too many header lines", many_headers + "\r\n", too_big},
      {"header line too long", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", too_big},
      {"body over the cap",
       "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: 536870913\r\n\r\n",
       "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n"
       "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n\r\n"},
      {"body larger than all the memory for bodies",
       "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: 268435457\r\n\r\n",
       "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n"
       "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n\r\n"},
      // Refused at the head: the final status, no 100 before it.
      {"100-continue over the cap",
       "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nExpect: 100-continue\r\nContent-Length: 536870913\r\n\r\n",
       "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n"
       "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n\r\n"},
      {"100-continue from a foreign origin",
       "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: http://evil.example\r\nExpect: 100-continue\r\n"
       "Content-Length: 5\r\n\r\n", forbidden},
      {"one word", "GET\r\n\r\n", ""},
      {"nothing sent", "", ""},
      {"short body", "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"forward target without slash", "POST api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", ""},
      {"forward method not a token", "GE(T /api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", ""},
      {"sidecar down",
       "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: {O}\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Length: " + std::to_string(error_body.size()) +
           "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nAccess-Control-Allow-Origin: {O}\r\n"
           "Access-Control-Allow-Headers: " + kDefaultAllowHeaders +
           "\r\nAccess-Control-Allow-Credentials: true\r\nVary: Origin\r\n\r\n" + error_body},
  };
  // One proxy serves every case in turn, so a case that left the proxy stuck would also break the
  // cases after it.
  for (const auto& c : cases) {
    // The expected answer goes through fill as well, because it echoes {O} and {P} back.
    const std::string request = proxy.fill(c.request);
    // Half-sent requests need the client to end its side, or the proxy waits for the rest.
    const bool half = std::string_view(c.name) == "short body" || std::string_view(c.name) == "nothing sent";
    std::string got;
    // The client closes only its sending side, so the proxy sees end of input while the socket can
    // still deliver whatever the proxy writes, here nothing.
    if (half) {
      const int fd = test::connect_to(proxy.port());
      test::send_all(fd, request);
      test::shut_send(fd);
      got = test::read_to_eof(fd);
      test::close_fd(fd);
    } else {
      got = exchange(proxy.port(), request);
    }
    // An empty expected answer means read_to_eof returned nothing: the proxy closed without
    // writing.
    EXPECT_EQ(got, proxy.fill(c.answer)) << c.name;
  }
}

// A large file goes out from its cached copy (a memory file where there is one); every byte arrives, the
// first time and from the cache, also to a client that takes it in small pieces; kept ready (under the
// size of kept answers) or built each time.
TEST(ProxyAnswers, LargeFilesArriveWhole) {
  // Two sizes, 200 << 10 = 204800 and 3 << 20 = 3145728 bytes, so that one lands on each side of
  // the kept-answer size named above.
  for (const std::size_t size : {std::size_t(200) << 10, std::size_t(3) << 20}) {
    SCOPED_TRACE(size);
    std::string big(size, '\0');
    // The pattern repeats every 23 bytes, so a piece sent twice, dropped or misplaced by any
    // offset that is not a multiple of 23 changes the bytes.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    // Port 1 is never reached: only files are asked for here.
    RunningProxy proxy("http://127.0.0.1:1/", test::fixture_assets({{"/index.html", "x"}, {"/big.js", big}}));
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                             "\r\nConnection: close\r\nContent-Type: text/javascript; charset=utf-8\r\n"
                             "Cache-Control: no-cache, no-store, must-revalidate\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
    const std::string get = proxy.fill("GET /big.js HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n");
    // The first request builds and caches the answer and the later ones reuse it. EXPECT_TRUE on
    // == keeps gtest from printing megabytes on a mismatch.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(exchange(proxy.port(), get) == head + big) << i;
    // A client that drains slowly forces the proxy through many partial writes, which the quick
    // exchanges above may never hit.
    const int slow = test::connect_small_receiver(proxy.port());
    test::send_all(slow, get);
    EXPECT_TRUE(test::read_to_eof(slow) == head + big);
    test::close_fd(slow);
    // HEAD keeps every header of the GET but announces length 0 and sends no body.
    EXPECT_EQ(exchange(proxy.port(), proxy.fill("HEAD /big.js HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n")),
              test::replace_all(head, "Content-Length: " + std::to_string(big.size()), "Content-Length: 0"));
  }
}

// File answers are kept ready per loop once built and then written as soon as a request for them is
// accepted: asked again in turns, each method, origin and query still gets its own exact answer, and a
// foreign host or origin still its refusal, whichever loop takes the connection.
TEST(ProxyAnswers, KeptFileAnswersStayApart) {
  // The query, method and Origin change the answer bytes, so a kept answer looked up by path alone
  // would hand one case another's answer.
  RunningProxy proxy("http://127.0.0.1:1/", test::fixture_assets(kSite));
  const std::string js_head = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n"
                              "Content-Type: text/javascript; charset=utf-8\r\n"
                              "Cache-Control: no-cache, no-store, must-revalidate\r\n";
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"get", "GET /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n",
       js_head + "Access-Control-Allow-Origin: *\r\n\r\njs!"},
      {"get with a query", "GET /assets/app.js?rev=2 HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n",
       js_head + "Access-Control-Allow-Origin: *\r\n\r\njs!"},
      {"head", "HEAD /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n",
       test::replace_all(js_head, "Content-Length: 3", "Content-Length: 0") + "Access-Control-Allow-Origin: *\r\n\r\n"},
      {"own origin", "GET /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: {O}\r\n\r\n",
       js_head + "Access-Control-Allow-Origin: {O}\r\nAccess-Control-Allow-Credentials: true\r\nVary: Origin\r\n\r\njs!"},
      {"packaged origin", "GET /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: http://app.localhost\r\n\r\n",
       js_head + "Access-Control-Allow-Origin: http://app.localhost\r\nAccess-Control-Allow-Credentials: true\r\n"
                 "Vary: Origin\r\n\r\njs!"},
      {"foreign host", "GET /assets/app.js HTTP/1.1\r\nHost: evil.example:{P}\r\n\r\n", forbidden},
      {"foreign origin", "GET /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: http://evil.example\r\n\r\n",
       forbidden},
      {"a pipelined second request gets no answer",
       "GET /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\nGET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n",
       js_head + "Access-Control-Allow-Origin: *\r\n\r\njs!"},
      {"entry page fallback", "GET /settings HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 16\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Cache-Control: no-cache, no-store, must-revalidate\r\nAccess-Control-Allow-Origin: *\r\n\r\n<html>idx</html>"},
  };
  // The round count grows with the number of event loops, so each loop's kept copy is asked for
  // repeatedly. ASSERT stops at the first mismatch, which keeps one bad kept answer from flooding
  // the log.
  for (int round = 0; round < 4 * static_cast<int>(EventLoops::instance().size()); ++round) {
    for (const auto& c : cases) {
      ASSERT_EQ(exchange(proxy.port(), proxy.fill(c.request)), proxy.fill(c.answer)) << c.name << ", round " << round;
    }
  }
}

// Forwarding: what the sidecar receives and what the client gets back.
TEST(ProxyAnswers, ForwardingByteForByte) {
  // upstream_answer is what the scripted sidecar sends back; upstream_sees is the exact request
  // the proxy must forward.
  struct Forward {
    const char* name;
    std::string request;
    std::string upstream_answer;
    std::string upstream_sees;
    std::string answer;
  };
  // A head of several reads: every line reaches the sidecar, also those read before the buffer grew.
  std::string long_lines;
  // Twenty lines of about 1 KB each, one letter per line from 'a' to 't', give a head of roughly
  // 20 KB. A line lost or repeated while the buffer grows shows up as a wrong letter or a length
  // mismatch.
  for (int i = 0; i < 20; ++i) long_lines += "X-" + std::to_string(i) + ": " + std::string(1000, 'a' + i) + "\r\n";
  // These cases pin the rewriting rules. Hop-by-hop headers, those named in Connection, Origin,
  // Referer, Accept-Encoding and Sec-Fetch-Mode are dropped; both client cookies give way to one
  // session cookie; Host becomes the upstream's, except for the callback outside /api/. On the way
  // back, names are lowercased and repeated names are grouped, putting x-multi b before
  // set-cookie. The upstream's own CORS headers, Cache-Control, Vary, Keep-Alive and the non-ASCII
  // X-Bad are dropped, while a tab inside a value passes. Status 299 comes back with reason "OK".
  // The chunked answer is decoded, its extension and trailer dropped, and its length becomes 5.
  const Forward cases[] = {
      {"a head of 20 KiB",
       "GET /api/long HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + long_lines + "\r\n",
       "HTTP/1.1 204 No Content\r\n\r\n",
       "GET /api/long HTTP/1.1\r\nHost: 127.0.0.1:{U}\r\n" + long_lines + "Cookie: zyr-desktop-session={S}\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n"
       "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n\r\n"},
      {"headers that never cross, cookie replaced, answer headers filtered",
       "POST /api/x?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: {O}\r\nReferer: {O}/page\r\nCookie: a=1\r\n"
       "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: 5\r\nTE: trailers\r\nTrailer: X\r\n"
       "Proxy-Connection: x\r\nUpgrade: h2c\r\nAccept-Encoding: gzip\r\nSec-Fetch-Mode: cors\r\n"
       "X-Foo: bar\r\nContent-Type: text/plain\r\nCookie: b=2\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nCache-Control: max-age=5\r\n"
       "Access-Control-Allow-Origin: *\r\nVary: Accept\r\nX-Multi: a\r\nSet-Cookie: s=1\r\nX-Multi: b\r\n"
       "X-Bad: caf\xC3\xA9\r\nX-Good: tab\there\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\n{}",
       "POST /api/x?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{U}\r\nX-Foo: bar\r\nContent-Type: text/plain\r\n"
       "Cookie: zyr-desktop-session={S}\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\ncontent-type: application/json\r\n"
       "x-multi: a\r\nx-multi: b\r\nset-cookie: s=1\r\nx-good: tab\there\r\nAccess-Control-Allow-Origin: {O}\r\n"
       "Access-Control-Allow-Headers: " + std::string(kDefaultAllowHeaders) +
           "\r\nAccess-Control-Allow-Credentials: true\r\nVary: Origin\r\n\r\n{}"},
      {"oauth callback keeps the client's host; empty body not sent",
       "GET /oauth/callback?code=1 HTTP/1.1\r\nX-A: 1\r\nHost: localhost:{P}\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 302 Found\r\nLocation: /done\r\nContent-Length: 0\r\n\r\n",
       "GET /oauth/callback?code=1 HTTP/1.1\r\nX-A: 1\r\nHost: localhost:{P}\r\nCookie: zyr-desktop-session={S}\r\n\r\n",
       "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nConnection: close\r\nlocation: /done\r\n"
       "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n\r\n"},
      {"a callback below /api/ does not",
       "GET /api/oauth/callback HTTP/1.1\r\nHost: localhost:{P}\r\n\r\n",
       "HTTP/1.1 299 Whatever\r\nContent-Length: 1\r\n\r\nx",
       "GET /api/oauth/callback HTTP/1.1\r\nHost: 127.0.0.1:{U}\r\nCookie: zyr-desktop-session={S}\r\n\r\n",
       "HTTP/1.1 299 OK\r\nContent-Length: 1\r\nConnection: close\r\n"
       "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n\r\nx"},
      {"versioned plugin file, chunked answer",
       "GET /plugins/p/app.js?rev=3 HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nCache-Control: no-cache\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\n",
       "GET /plugins/p/app.js?rev=3 HTTP/1.1\r\nHost: 127.0.0.1:{U}\r\nCookie: zyr-desktop-session={S}\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n"
       "Cache-Control: public, max-age=31536000, immutable\r\nAccess-Control-Allow-Origin: *\r\n"
       "Access-Control-Allow-Headers: *\r\n\r\nabcde"},
      {"unversioned plugin file",
       "GET /plugins/p/app.js HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "GET /plugins/p/app.js HTTP/1.1\r\nHost: 127.0.0.1:{U}\r\nCookie: zyr-desktop-session={S}\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\nCache-Control: no-store\r\n"
       "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n\r\n"},
      {"an API path is forwarded even when a file of that name exists",
       "GET /api/index.html HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\napi",
       "GET /api/index.html HTTP/1.1\r\nHost: 127.0.0.1:{U}\r\nCookie: zyr-desktop-session={S}\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n"
       "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n\r\napi"},
      {"a POST to a file's path is forwarded",
       "POST /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n",
       "POST /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1:{U}\r\nCookie: zyr-desktop-session={S}\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n"
       "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n\r\n"},
  };
  // Each case gets its own upstream and proxy, so wait_record(0) is always the request of this
  // case alone.
  for (const auto& c : cases) {
    ScriptedUpstream upstream(ScriptedUpstream::answering(c.upstream_answer));
    RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), test::fixture_assets(kSite));
    // {U} is swapped for the upstream port before proxy.fill handles the string.
    const auto fill = [&](const std::string& s) {
      return proxy.fill(test::replace_all(s, "{U}", std::to_string(upstream.port())));
    };
    EXPECT_EQ(exchange(proxy.port(), fill(c.request)), fill(c.answer)) << c.name;
    EXPECT_EQ(upstream.wait_record(0), fill(c.upstream_sees)) << c.name;
  }
}

// Each loop keeps its own pool, so a run of requests needs at most one upstream connection per loop.
TEST(ProxyForwarding, ReusesUpstreamConnectionsAndRetriesStaleOnes) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string request = "GET /api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n";
  // Enough requests that every loop must reuse a pooled connection at least once, given the bound
  // checked at 310.
  const int requests = 4 * static_cast<int>(EventLoops::instance().size());
  {
    ScriptedUpstream upstream(ScriptedUpstream::answering(ok));
    RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
    for (int i = 0; i < requests; ++i) EXPECT_TRUE(exchange(proxy.port(), proxy.fill(request)).ends_with("\r\n\r\nok"));
    // More connections than loops would mean some request opened a fresh one while its loop's
    // pooled connection was idle.
    EXPECT_LE(upstream.connections(), static_cast<int>(EventLoops::instance().size()));
  }
  {
    // Closes after each answer without saying so: the pooled connection is found closed and replaced.
    ScriptedUpstream upstream(ScriptedUpstream::answering(ok, /*close_after=*/true));
    RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
    for (int i = 0; i < requests; ++i) {
      EXPECT_TRUE(exchange(proxy.port(), proxy.fill(request)).ends_with("\r\n\r\nok")) << i;
    }
    // One record per request: no request was lost on a pooled connection the upstream had already
    // closed, and none was recorded twice.
    EXPECT_EQ(upstream.records().size(), static_cast<std::size_t>(requests));
  }
}

// A client that asks first gets "100 Continue" before it sends its body, then the sidecar's answer.
TEST(ProxyForwarding, ExpectContinueIsAnsweredBeforeTheBody) {
  // One upstream and one proxy serve both spellings, so the second exchange also runs over the
  // pool.
  ScriptedUpstream upstream(ScriptedUpstream::answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  // Both spellings must trigger the interim answer, so the Expect value is compared
  // case-insensitively.
  for (const char* expect : {"100-continue", "100-Continue"}) {
    const int fd = test::connect_to(proxy.port());
    test::send_all(fd, proxy.fill(std::string("POST /api/up HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nExpect: ") + expect +
                                  "\r\nContent-Length: 5\r\n\r\n"));
    // read_exactly blocks until these bytes come, so a proxy that waited for the body before
    // answering would hang here rather than fail.
    EXPECT_EQ(test::read_exactly(fd, cont.size()), cont) << expect;
    test::send_all(fd, "hello");
    const std::string answer = test::read_to_eof(fd);
    test::close_fd(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("\r\n\r\nok")) << answer;
  }
  // Record 1 is the second exchange's forwarded request; its body must be exactly the five bytes
  // sent after the 100.
  EXPECT_TRUE(upstream.wait_record(1).ends_with("\r\n\r\nhello"));
}

// Covers two ways the upstream body differs from what it announces: a body cut short by a close,
// and a HEAD answer whose announced length carries no body.
TEST(ProxyForwarding, UpstreamBodyFailureAndHead) {
  {
    // The head arrives, the body breaks off: status and headers with an empty body.
    ScriptedUpstream upstream(ScriptedUpstream::answering(
        "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 10\r\n\r\nabc", /*close_after=*/true));
    RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
    // The client gets length 0, not the 10 announced or the 3 received, so the head can only go
    // out after the body has been read. The lowercased x-a shows the headers still went through
    // the usual filtering.
    EXPECT_EQ(exchange(proxy.port(), proxy.fill("GET /api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n")),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\nx-a: 1\r\n"
              "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n\r\n");
  }
  {
    // A HEAD answer announces a length but carries no body; the connection stays usable.
    ScriptedUpstream upstream(ScriptedUpstream::answering("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n"));
    RunningProxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
    // Several HEADs per loop. If the proxy waited for the 99 announced bytes, the connection could
    // not return to the pool and the bound at 361 would fail.
    const int requests = 4 * static_cast<int>(EventLoops::instance().size());
    for (int i = 0; i < requests; ++i) {
      EXPECT_EQ(exchange(proxy.port(), proxy.fill("HEAD /api/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n")),
                "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n"
                "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n\r\n");
    }
    EXPECT_LE(upstream.connections(), static_cast<int>(EventLoops::instance().size()));
  }
}

// A descriptor table to fill up is POSIX's; Windows sockets take no slot of a table with a limit.
#ifndef _WIN32
// Runs in a child process with a small descriptor table, filled up so that accepting fails for a while.
void accept_survives_running_out_of_descriptors() {
  // Soft and hard limits of 128 apply to this process only; the death test runs it as a child, so
  // the test binary keeps its own limit.
  rlimit limit{128, 128};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // The undefined-behaviour checker looks at a timer queue's type the first time one waits, reading
  // through a pipe, which a full table refuses ("invalid vptr"): the proxy's pause must not be the first.
  {
    // A throwaway wait on a timer, made while descriptors are still free, so that the checker's
    // first look at a timer happens here.
    boost::asio::io_context io;
    boost::asio::steady_timer timer(io);
    timer.async_wait([](boost::system::error_code) {});
    io.run();
  }
  // Started after the limit is lowered, so the proxy's listening socket and its loops live inside
  // the small table.
  RunningProxy proxy("http://127.0.0.1:1/", test::fixture_assets(kSite));
  // Connected before the table fills up, so no other thread can take our socket's descriptor; the
  // proxy takes the connection only once its request arrives.
  const int client = test::connect_to(proxy.port());
  std::vector<int> filler;
  // Opens /dev/null until open fails, leaving no free slot for the proxy's accept.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
  test::send_all(client, proxy.fill("GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n"));
  ::usleep(300000);  // the proxy's accepts fail meanwhile
  // Freeing the slots lets the paused accept succeed. The answer then shows that the loop resumed
  // instead of giving up on the listening socket.
  for (int fd : filler) ::close(fd);
  const std::string answer = test::read_to_eof(client);
  // std::_Exit ends the child at once with the verdict as its exit code, skipping destructors and
  // atexit handlers that might block while the proxy is still running.
  std::_Exit(answer.starts_with("HTTP/1.1 200 OK\r\n") ? 0 : 1);
}

// The "threadsafe" style re-runs the test binary for the child, so the lowered limit and the
// fillers never reach the parent.
TEST(ProxyAccept, RunningOutOfDescriptorsPausesTheLoopOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(accept_survives_running_out_of_descriptors(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(ProxyStart, FailuresLeaveNothingListening) {
  // The start calls need a runtime, which ScopedRuntime provides for the length of the test.
  test::ScopedRuntime runtime;
  const struct {
    const char* url;
    const char* error;
  } cases[] = {{"", "relative URL without a base"}, {"foo://h/", "Missing host port"}};
  for (const auto& c : cases) {
    ProxyOptions o;
    o.sidecar_url = c.url;
    auto r = start_desktop_proxy(std::move(o));
    // r must hold an error and not a running proxy; its text is checked on the next line.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace vorkel::proxy
