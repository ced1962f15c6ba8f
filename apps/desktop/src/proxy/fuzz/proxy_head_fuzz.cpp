// The proxy's request-head reader. Its framing decision may not depend on how the bytes arrived:
// fed in random pieces it reaches the same verdict, head and body offset as fed whole. A head it
// parsed, written out again, reads back the same.
// Input: a byte (its low bit: the stream ends after the data; the rest seeds the piece sizes), then
// the bytes of the stream.
#include <vk/fuzz_check.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "request.hpp"

namespace proxy = vorkel::proxy;
using Status = proxy::HeadParser::Status;

namespace {

bool same(const proxy::RequestHead& a, const proxy::RequestHead& b) {
  return a.method == b.method && a.target == b.target && a.headers == b.headers &&
         a.content_length == b.content_length && a.origin == b.origin && a.websocket == b.websocket;
}

// The shortest spelling of a head: never longer than the text it was read from, so within the caps.
std::string write_head(const proxy::RequestHead& head) {
  std::string out = head.method + " " + head.target + "\n";
  for (const auto& h : head.headers) out += h.name + ":" + h.value + "\n";
  return out + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool eof = data[0] & 1;
  std::uint32_t rng = data[0] * 2654435761u + 7;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  proxy::HeadParser whole;
  const Status verdict = whole.feed(stream, eof);

  // The same bytes in pieces; the data passed only ever grows, as the proxy's read buffer does.
  proxy::HeadParser pieces;
  Status status = Status::need_more;
  std::size_t fed = 0;
  while (status == Status::need_more) {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    fed = std::min(stream.size(), fed + rng % 700);
    const bool last = fed == stream.size();
    status = pieces.feed(stream.substr(0, fed), last && eof);
    if (last) break;
  }
  VK_FUZZ_CHECK(status == verdict);
  if (verdict != Status::complete) return 0;

  VK_FUZZ_CHECK(pieces.body_offset() == whole.body_offset() && whole.body_offset() <= stream.size());
  VK_FUZZ_CHECK(same(pieces.head(), whole.head()));
  const proxy::RequestHead& head = whole.head();
  VK_FUZZ_CHECK(!head.method.empty() && !head.target.empty());
  VK_FUZZ_CHECK(head.headers.size() <= proxy::kMaxHeaderLines);

  const std::string written = write_head(head);
  if (written.size() > proxy::kMaxHead) return 0;  // only when the stream's end stood for the blank line
  proxy::HeadParser again;
  VK_FUZZ_CHECK(again.feed(written, false) == Status::complete);
  VK_FUZZ_CHECK(again.body_offset() == written.size());
  VK_FUZZ_CHECK(same(again.head(), head));
  return 0;
}
