// How a request head is read: words of the request line, the header rules, framing refusals and caps.
#include <gtest/gtest.h>

#include "request.hpp"
#include "upstream.hpp"

namespace vorkel::proxy {
namespace {

using Status = HeadParser::Status;

// What one call to the parser leaves behind: its status, the head so far and where the body
// begins.
struct Fed {
  Status status;
  RequestHead head;
  std::size_t body_offset;
};

// Each call uses a fresh parser and hands it every byte at once, so no case shares state with
// another. The head and offset are taken even when the status is not complete.
Fed feed(std::string_view bytes, bool eof = false) {
  HeadParser p;
  const Status s = p.feed(bytes, eof);
  return {s, p.head(), p.body_offset()};
}

// The value "  one " comes back trimmed, repeated names stay in order with their case, and a line
// without a colon is skipped rather than refused.
TEST(RequestHead, RequestLineWordsAndHeaders) {
  // Unicode white space separates words; the version and any further words are ignored.
  auto f = feed("GET\xC2\xA0/a?b=1 HTTP/1.0 extra\r\nX-A:  one \r\nx-a: two\r\nnot a header\r\n\r\nBODY");
  ASSERT_EQ(f.status, Status::complete);
  EXPECT_EQ(f.head.method, "GET");
  EXPECT_EQ(f.head.target, "/a?b=1");
  EXPECT_EQ(f.head.headers, (Headers{{"X-A", "one"}, {"x-a", "two"}}));
  // The offset counts every byte through the blank line, so "BODY" begins exactly there.
  EXPECT_EQ(f.body_offset, std::string_view("GET\xC2\xA0/a?b=1 HTTP/1.0 extra\r\nX-A:  one \r\nx-a: two\r\nnot a header\r\n\r\n").size());
}

TEST(RequestHead, EndOfInputEndsTheHeadWithWhatWasRead) {
  // With end of input, the unfinished last line still counts as a header and the head is complete.
  // Without it, the same kind of head waits for more.
  auto f = feed("POST /api/x HTTP/1.1\r\nContent-Length: 0\r\nX-Last: partial", true);
  ASSERT_EQ(f.status, Status::complete);
  EXPECT_EQ(f.head.headers.back(), (Header{"X-Last", "partial"}));
  EXPECT_EQ(feed("GET / HTTP/1.1\r\nX: 1\r\n").status, Status::need_more);
}

TEST(RequestHead, ClosedWithoutAnswer) {
  // These cases are an empty input, a request line of one word, a line of spaces only, and a
  // method that is not UTF-8.
  for (std::string_view bytes : {"", "GET\r\n\r\n", "   \r\n", "G\xFF / HTTP/1.1\r\n\r\n"}) {
    EXPECT_EQ(feed(bytes, true).status, Status::drop) << bytes;
  }
}

// A single leading plus and leading white space are accepted. Anything else that is not plain
// digits gives 0, and so does a value above 2^64-1: ...615 is kept, ...616 becomes 0.
TEST(RequestHead, ContentLengthRules) {
  const struct {
    const char* value;
    std::uint64_t expected;
  } cases[] = {{"12", 12},  {"+12", 12}, {"-1", 0}, {"12a", 0}, {"", 0}, {"+", 0}, {"++1", 0},
               {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}, {" 7", 7}};
  for (const auto& c : cases) {
    // The header text already ends in ": ", so the " 7" case arrives with two spaces before the
    // digit.
    auto f = feed(std::string("POST / HTTP/1.1\r\nContent-Length: ") + c.value + "\r\n\r\n");
    EXPECT_EQ(f.head.content_length, c.expected) << c.value;
  }
  // The last one wins, an unreadable last one included.
  EXPECT_EQ(feed("POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 9\r\n\r\n").head.content_length, 9u);
  // An unreadable last value resets the length to 0; it does not fall back to the earlier 5.
  EXPECT_EQ(feed("POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: x\r\n\r\n").head.content_length, 0u);
}

// The last Origin header wins, and every Origin header is counted. Names match in any case.
// Upgrade and Expect count only when the whole value is the one token, in any case; a list
// containing it does not.
TEST(RequestHead, OriginAndUpgrade) {
  auto f = feed("GET / HTTP/1.1\r\nOrigin: http://a\r\norigin: http://b\r\nUpgrade: WebSocket\r\n\r\n");
  EXPECT_EQ(f.head.origin, "http://b");
  EXPECT_EQ(f.head.origins, 2u);
  EXPECT_TRUE(f.head.websocket);
  EXPECT_FALSE(f.head.expect_continue);
  EXPECT_TRUE(feed("POST / HTTP/1.1\r\nexpect: 100-CONTINUE\r\n\r\n").head.expect_continue);
  EXPECT_FALSE(feed("POST / HTTP/1.1\r\nExpect: 100-continue, x\r\n\r\n").head.expect_continue);
  EXPECT_FALSE(feed("GET / HTTP/1.1\r\nUpgrade: websocket, h2c\r\n\r\n").head.websocket);
  EXPECT_FALSE(feed("GET / HTTP/1.1\r\n\r\n").head.origin.has_value());
}

TEST(RequestHead, FramingThatCouldBeReadTwoWaysIsRefused) {
  using namespace std::string_literals;
  // Every Transfer-Encoding is refused, identity included, as are control bytes, folded lines,
  // values that are not UTF-8, and names that are not tokens or are empty.
  const std::string cases[] = {
      "Transfer-Encoding: chunked\r\n"s,
      "transfer-encoding: identity\r\n"s,
      "Host : 127.0.0.1\r\n"s,  // white space before the colon
      "X-A: b\0c\r\n"s,          // NUL in a value
      "X-A: b\rc\r\n"s,          // CR in a value
      "X-A: b\r\n c\r\n"s,       // folded line
      "X-A: b\r\n\tc\r\n"s,
      "X-A: caf\xE9\r\n"s,       // not UTF-8
      "X\xC3\xA9: 1\r\n"s,       // name not a token
      ": empty name\r\n"s,
  };
  for (const auto& line : cases) {
    // Each line sits between a valid request line and the blank line, so that line alone decides
    // the status.
    EXPECT_EQ(feed("GET / HTTP/1.1\r\n" + line + "\r\n").status, Status::bad_request) << line;
  }
}

// The path of kMaxLine characters plus "/" is longer than the cap, whether or not its line feed
// has come yet. kMaxHeaderLines lines fit, and one more is refused. Nine header lines of about 8
// KB each are refused as well.
TEST(RequestHead, CapsGive431) {
  const std::string start = "GET / HTTP/1.1\r\n";
  EXPECT_EQ(feed("GET /" + std::string(kMaxLine, 'a') + " HTTP/1.1\r\n").status, Status::too_large);
  EXPECT_EQ(feed("GET /" + std::string(kMaxLine, 'a')).status, Status::too_large);  // no line feed yet
  std::string many = start;
  for (std::size_t i = 0; i <= kMaxHeaderLines; ++i) many += "X: 1\r\n";
  EXPECT_EQ(feed(many + "\r\n").status, Status::too_large);
  std::string big = start;
  for (int i = 0; i < 9; ++i) big += "X: " + std::string(8000, 'v') + "\r\n";
  EXPECT_EQ(feed(big + "\r\n").status, Status::too_large);
  std::string fits = start;
  for (std::size_t i = 0; i < kMaxHeaderLines; ++i) fits += "X: 1\r\n";
  EXPECT_EQ(feed(fits + "\r\n").status, Status::complete);
}

TEST(SidecarUrl, PortsAndErrors) {
  const struct {
    const char* url;
    const char* error;
    std::uint16_t port;
    const char* host_header;
    const char* prefix;
  } cases[] = {
      {"http://127.0.0.1:5123", nullptr, 5123, "127.0.0.1:5123", ""},
      {"http://127.0.0.1:5123/", nullptr, 5123, "127.0.0.1:5123", ""},
      {"http://LocalHost/base//", nullptr, 80, "localhost", "/base"},
      {"http://h:80/", nullptr, 80, "h", ""},
      {"https://h", nullptr, 443, "h", ""},
      {"ws://h", nullptr, 80, "h", ""},
      {"wss://h", nullptr, 443, "h", ""},
      {"ftp://h", nullptr, 21, "h", ""},
      {"http://[::1]:9/", nullptr, 9, "[::1]:9", ""},
      {"", "relative URL without a base", 0, "", ""},
      {"127.0.0.1:5123", "relative URL without a base", 0, "", ""},
      {"/api", "relative URL without a base", 0, "", ""},
      {"foo://h/", "Missing host port", 0, "", ""},
      {"file:///tmp/x", "Missing host port", 0, "", ""},
      {"http://h:99999/", "invalid port number", 0, "", ""},
      {"http://h:1x/", "invalid port number", 0, "", ""},
      {"http://:5/", "empty host", 0, "", ""},
      {"http://a b:5/", "invalid domain character", 0, "", ""},
      {"http://127.0.0.256:5/", "invalid IPv4 address", 0, "", ""},
  };
  // Failing cases must give exactly the expected message, and passing cases are checked on port,
  // host header and prefix.
  for (const auto& c : cases) {
    auto u = parse_sidecar_url(c.url);
    if (c.error) {
      ASSERT_FALSE(u) << c.url;
      EXPECT_EQ(u.error(), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(u) << c.url << ": " << u.error();
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->host_header, c.host_header) << c.url;
    EXPECT_EQ(u->path_prefix, c.prefix) << c.url;
  }
}

}  // namespace
}  // namespace vorkel::proxy
