/*
 * Checks the sidecar protocol helpers through table-driven gtest cases. parse_sidecar_line turns
 * one output line into a typed message or nothing, and describe flattens that result into one
 * comparable string. The split helper drives LineSplitter: it feeds a stream in fixed-size chunks,
 * drains every complete line after each feed and takes the unterminated rest once at the end. The
 * remaining tests pin the exact compact JSON of outgoing requests, the length and alphabet of
 * generated secrets, the JSON and text forms of boot records, and control-character escaping for
 * log text.
 */
#include "sidecar/protocol.hpp"
#include "sidecar/state.hpp"
#include "sidecar/sidecar.hpp"
#include "sidecar/text.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vorkel::sidecar {
namespace {

using vk::json::Value;

// Turns each message alternative into one line of text, so a single string comparison checks all
// of its fields. An empty optional becomes "skip", which is how the table marks lines the parser
// drops. Absent optional fields print as "-" or "none", so an absent error and an empty one read
// differently.
std::string describe(const std::optional<SidecarMessage>& m) {
  if (!m) return "skip";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, msg::Ready>) {
          return "ready url=" + v.url + " injections=" + v.injections.dump();
        } else if constexpr (std::is_same_v<T, msg::Fatal>) {
          return "fatal message=" + v.message + " diagnostic=" + v.diagnostic.dump();
        } else if constexpr (std::is_same_v<T, msg::QuitReply>) {
          return "quit id=" + std::to_string(v.request_id) + " error=" + v.reply.error.value_or("-") +
                 " active=" + std::to_string(v.reply.activeTasks) + " scheduled=" + std::to_string(v.reply.scheduledTasks);
        } else if constexpr (std::is_same_v<T, msg::UpdateReply>) {
          // The reply holds either an active flag or an error text, never both. The table row
          // carrying both "active" and "error" shows that the error wins.
          return "update id=" + std::to_string(v.request_id) +
                 (v.reply ? " active=" + std::to_string(*v.reply) : " error=" + v.reply.error());
        } else if constexpr (std::is_same_v<T, msg::FileDragReply>) {
          return "drag id=" + std::to_string(v.request_id) + " error=" + v.reply.error.value_or("-") +
                 " resource=" + (v.reply.resource ? v.reply.resource->dump() : "none");
        } else {
          // Every other alternative is an event: the name is the channel the shell emits on, and
          // the payload is JSON text rather than a parsed value.
          return "event " + std::string(v.name) + " " + v.payload;
        }
      },
      *m);
}

TEST(SidecarLine, ParsesOrSkips) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // As the rows show, missing or non-boolean task flags read as false (0). A missing or non-string
  // fatal message becomes the fixed unknown-error text, while an empty string is kept. Ready
  // injections come back with sorted keys, but event payloads keep their order. requestId must be
  // an integer within signed 64 bits: 9223372036854775807 passes, while one more, 7.0, 1e2 and "1"
  // all skip. Duplicate keys at any depth, content after the object, an embedded NUL, invalid
  // UTF-8 and a lone surrogate escape each drop the whole line.
  const Case cases[] = {
      {R"({"type":"ready","url":"http://127.0.0.1:5","injections":{"b":1,"a":[2]}})",
       R"(ready url=http://127.0.0.1:5 injections={"a":[2],"b":1})"},
      {" \t{\"type\":\"ready\",\"url\":\"u\"}\r", "ready url=u injections=null"},
      {"\xE3\x80\x80{\"type\":\"ready\",\"url\":7}\xC2\xA0", "ready url= injections=null"},
      {R"({"type":"fatal","message":"boom","diagnostic":{"x":"y"}})", R"(fatal message=boom diagnostic={"x":"y"})"},
      {R"({"type":"fatal"})", "fatal message=Unknown Sidecar startup error diagnostic=null"},
      {R"({"type":"fatal","message":""})", "fatal message= diagnostic=null"},
      {R"({"type":"fatal","message":5})", "fatal message=Unknown Sidecar startup error diagnostic=null"},
      {R"({"type":"quit-inspection","requestId":3,"activeTasks":true,"scheduledTasks":true})",
       "quit id=3 error=- active=1 scheduled=1"},
      {R"({"type":"quit-inspection","requestId":3,"activeTasks":"yes"})", "quit id=3 error=- active=0 scheduled=0"},
      {R"({"type":"quit-inspection","requestId":3,"error":"e","activeTasks":true})", "quit id=3 error=e active=1 scheduled=0"},
      {R"({"type":"update-tasks","requestId":9223372036854775807,"active":true})", "update id=9223372036854775807 active=1"},
      {R"({"type":"update-tasks","requestId":4,"active":true,"error":"nope"})", "update id=4 error=nope"},
      {R"({"type":"update-tasks","requestId":4,"error":5})", "update id=4 active=0"},
      {R"({"type":"file-drag-resource","requestId":1,"resource":{"path":"/p"}})", R"(drag id=1 error=- resource={"path":"/p"})"},
      {R"({"type":"file-drag-resource","requestId":1,"resource":null})", "drag id=1 error=- resource=null"},
      {R"({"type":"file-drag-resource","requestId":1})", "drag id=1 error=- resource=none"},
      {R"({"type":"plugin-operation","record":{"k":1}})", R"(event zyr://plugin-operation {"k":1})"},
      {R"({"type":"plugin-operation"})", "event zyr://plugin-operation null"},
      {R"({"type":"platform-session","session":"s"})", R"(event zyr://platform-session "s")"},
      // An event passes its value on as sent, only without white space between tokens.
      {R"({"type":"plugin-operation","record":{ "z" : [1, 2.50, "a b\u00e9"], "a" : null }})",
       R"(event zyr://plugin-operation {"z":[1,2.50,"a b\u00e9"],"a":null})"},
      {R"({"type":"re\u0061dy","url":"u"})", "ready url=u injections=null"},
      {R"({"typ\u0065":"fatal","m\u0065ssage":"boom"})", "fatal message=boom diagnostic=null"},
      // Skipped lines.
      {"", "skip"},
      {"  \t ", "skip"},
      {"not json", "skip"},
      {"[1]", "skip"},
      {R"({"type":5})", "skip"},
      {R"({"url":"x"})", "skip"},
      {R"({"type":"Ready","url":"x"})", "skip"},
      {R"({"type":"shutdown"})", "skip"},
      {R"({"type":"quit-inspection","requestId":7.0})", "skip"},
      {R"({"type":"quit-inspection","requestId":1e2})", "skip"},
      {R"({"type":"quit-inspection","requestId":"1"})", "skip"},
      {R"({"type":"quit-inspection","requestId":9223372036854775808})", "skip"},
      {R"({"type":"quit-inspection"})", "skip"},
      {"{\"type\":\"ready\",\"url\":\"\xff\"}", "skip"},
      {R"({"type":"ready"} {"type":"ready"})", "skip"},
      {std::string("{\"type\":\"ready\"}\0{\"type\":\"fatal\"}", 33), "skip"},
      {R"({"type":"plugin-operation","record":{"a":{"k":1,"k":2}}})", "skip"},
      {R"({"type":"plugin-operation","type":"platform-session"})", "skip"},
      {R"({"type":"ready","url":"\ud800"})", "skip"},
  };
  for (const auto& c : cases) {
    // Attaches the input line to any failure, so the failing row can be found in the table.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(describe(parse_sidecar_line(c.line)), c.expected);
  }
}

// Feeds `stream` in chunks of `chunk` bytes; lines as text, over-long ones as "skip <length>".
std::vector<std::string> split(std::string_view stream, std::size_t chunk, std::size_t cap, std::size_t* most_held = nullptr) {
  LineSplitter s(cap);
  std::vector<std::string> got;
  // An over-cap line carries only its length, not its text, so it is recorded as "skip <length>".
  const auto take = [&got](const LineSplitter::Line& line) {
    got.push_back(line.over_cap ? "skip " + std::to_string(line.length) : std::string(line.text));
  };
  // Each chunk is fed and then every complete line is drained before the next feed. most_held is
  // sampled right after feeding, which is the buffer's peak for that chunk.
  for (std::size_t off = 0; off < stream.size(); off += chunk) {
    s.feed(stream.substr(off, chunk));
    if (most_held) *most_held = std::max(*most_held, s.buffered());
    while (auto line = s.next()) take(*line);
  }
  // The unterminated tail comes out of take_rest once. The following check requires a second call
  // to return nothing, so the last line is never delivered twice.
  if (auto rest = s.take_rest()) take(*rest);
  EXPECT_EQ(s.take_rest(), std::nullopt);
  return got;
}

TEST(LineSplitter, SplitsAcrossChunksAndStripsLineEnds) {
  // With chunks of 1 and 2 bytes, a CR arrives without the LF after it, so the splitter has to
  // hold the CR until the next feed. "\n\n\r\n" gives two empty lines whichever ending they use.
  for (std::size_t chunk : {1, 2, 3, 64}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(split("abc\r\ndef\n\n\r\ntail", chunk, kMaxLineBytes),
              (std::vector<std::string>{"abc", "def", "", "", "tail"}));
  }
}

TEST(LineSplitter, LinesOverTheCapAreDroppedAsTheyStreamPast) {
  constexpr std::size_t kCap = 10;
  struct Case {
    std::string stream;
    std::vector<std::string> lines;
  };
  // With a cap of 10, a ten-byte line passes and an eleven-byte line is skipped. For a skipped
  // line, the length counts a CR just before the LF: 100 'y' plus that CR gives 101, and
  // "0123456789\rX" counts its inner CR, giving 12.
  const Case cases[] = {
      {"0123456789\nok\n", {"0123456789", "ok"}},
      {"0123456789\r\nok\n", {"0123456789", "ok"}},  // the CR is the line end's, not the line's
      {"0123456789A\nok\n", {"skip 11", "ok"}},
      {"0123456789\rX\nok\n", {"skip 12", "ok"}},
      {std::string(100, 'x') + "\n" + std::string(100, 'y') + "\r\nok\n", {"skip 100", "skip 101", "ok"}},
      {"0123456789", {"0123456789"}},
      {"0123456789ABC", {"skip 13"}},  // unterminated at the end of the stream
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1, 3, 64}) {
      SCOPED_TRACE(c.stream.substr(0, 20) + " in chunks of " + std::to_string(chunk));
      std::size_t most_held = 0;
      EXPECT_EQ(split(c.stream, chunk, kCap, &most_held), c.lines);
      // Never more than the cap, a pending CR and one read.
      EXPECT_LE(most_held, kCap + 1 + chunk);
    }
  }
}

// Feeds 64 MiB with no newline in kReadChunk pieces and checks that no line appears early, so the
// default cap admits a line of that size. Capacity stays at least 64 MiB after the line is taken,
// and only prepare() shrinks it to at most two read chunks.
TEST(LineSplitter, GivesTheRoomOfALongLineBack) {
  LineSplitter s;
  std::string chunk(kReadChunk, 'a');
  for (std::size_t fed = 0; fed < (std::size_t{64} << 20); fed += chunk.size()) {
    s.feed(chunk);
    ASSERT_EQ(s.next(), std::nullopt);
  }
  s.feed("\n{}\n");
  auto line = s.next();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text.size(), std::size_t{64} << 20);
  EXPECT_EQ(s.next()->text, "{}");
  EXPECT_GE(s.capacity(), std::size_t{64} << 20);
  s.prepare();
  EXPECT_LE(s.capacity(), 2 * kReadChunk);
}

// dump_compact writes sorted keys with no spaces, so each builder is compared byte for byte. The
// largest unsigned 64-bit id shows that request ids are written in full. In the drag case the
// non-ASCII character stays raw UTF-8 rather than being escaped.
TEST(OutgoingLines, CompactWithSortedKeys) {
  const std::string secret(43, 'A');
  const std::pair<Value, std::string> cases[] = {
      {desktop_auth_message(secret), R"({"secret":")" + secret + R"(","type":"desktop-auth"})"},
      {quit_inspection_message(1), R"({"requestId":1,"type":"quit-inspection"})"},
      {update_tasks_message("lock", 7), R"({"action":"lock","requestId":7,"type":"update-tasks"})"},
      {update_tasks_message("unlock", 8), R"({"action":"unlock","requestId":8,"type":"update-tasks"})"},
      {shutdown_message(), R"({"type":"shutdown"})"},
      {file_drag_resource_message("zyr://r/\u00e9", 3), "{\"address\":\"zyr://r/\u00e9\",\"requestId\":3,\"type\":\"file-drag-resource\"}"},
      {file_drag_cancel_message(18446744073709551615ull), R"({"requestId":18446744073709551615,"type":"file-drag-cancel"})"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(vk::json::dump_compact(message), expected);
}

TEST(Secret, FortyThreeUrlSafeCharactersFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string s = make_secret();
    ASSERT_EQ(s.size(), 43u);
    // Only the URL-safe base64 letters, digits, '-' and '_' may appear.
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    seen.insert(s);
  }
  // Twenty distinct entries means no two calls returned the same secret.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(BootRecords, JsonFormsAndFailureText) {
  // BootInfo keeps its fields in the order url, injections, secret, while the keys inside
  // injections are sorted (z, a becomes a, z).
  EXPECT_EQ(to_json_text(BootInfo{"http://127.0.0.1:9/", nullptr, "s"}), R"({"url":"http://127.0.0.1:9/","injections":null,"secret":"s"})");
  EXPECT_EQ(to_json(BootInfo{"u", Value{{"z", 1}, {"a", 2}}, "s"}).dump(), R"({"url":"u","injections":{"a":2,"z":1},"secret":"s"})");
  EXPECT_EQ(to_json_text(BootFailure{"m", nullptr}), R"({"message":"m","diagnostic":null})");
  // The failure text is the message, ": ", then the diagnostic as compact JSON. A null diagnostic
  // gives "m: null", and a string diagnostic is quoted and escaped.
  EXPECT_EQ(boot_failure_text(BootFailure{"m", nullptr}), "m: null");
  EXPECT_EQ(boot_failure_text(BootFailure{"m", "a\"b"}), R"(m: "a\"b")");
  EXPECT_EQ(boot_failure_text(BootFailure{"", Value{{"k", {1, 2}}}}), R"(: {"k":[1,2]})");
}

TEST(LogText, ControlCharactersEscapedOnOneLine) {
  EXPECT_EQ(escape_controls("a\nb\r\tc\x01\x7f\xC2\x85\xC3\xA9"), "a\\nb\\r\\tc\\u0001\\u007f\\u0085\xC3\xA9");
}

}  // namespace
}  // namespace vorkel::sidecar
