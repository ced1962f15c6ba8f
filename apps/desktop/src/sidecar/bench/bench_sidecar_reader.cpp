// Sidecar reader throughput: messages per second through the line splitter and the line parser
// (UTF-8 check, trimming, strict JSON parse, field extraction), against a plain split of the same
// bytes into lines, in one run. Usage: bench_sidecar_reader [messages]
#include "sidecar/protocol.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using vorkel::sidecar::LineSplitter;
using vorkel::sidecar::parse_sidecar_line;

constexpr int kReps = 5;
constexpr std::size_t kChunk = 64 * 1024;  // what one pipe read hands over
volatile std::size_t sink;

template <class F>
double best_seconds(F&& f) {
  double best = 1e300;
  for (int i = 0; i < kReps; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// A realistic mix: events with small records, replies, and the odd long line.
std::string make_stream(std::size_t messages) {
  std::string out;
  for (std::size_t i = 0; i < messages; ++i) {
    switch (i % 4) {
      case 0:
        out += R"({"type":"plugin-operation","record":{"id":"op-)" + std::to_string(i) +
               R"(","plugin":"@vorkel/market","state":"running","progress":0.42,"steps":[1,2,3]}})" "\n";
        break;
      case 1:
        out += R"({"type":"quit-inspection","requestId":)" + std::to_string(i) + R"(,"activeTasks":false,"scheduledTasks":true})" "\n";
        break;
      case 2:
        out += R"({"type":"platform-session","session":{"user":"u)" + std::to_string(i) +
               R"(","expires":1700000000,"scopes":["read","write"],"name":"Ren\u00e9e"}})" "\r\n";
        break;
      default:
        out += R"({"type":"file-drag-resource","requestId":)" + std::to_string(i) +
               R"(,"resource":{"path":"/tmp/desktop-host-resource/)" + std::string(120, 'p') + R"("}})" "\n";
        break;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t messages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400000;
  const std::string stream = make_stream(messages);

  const double split = best_seconds([&] {
    std::size_t lines = 0;
    for (std::size_t off = 0; off < stream.size(); off += kChunk) {
      const char* p = stream.data() + off;
      const char* end = stream.data() + std::min(stream.size(), off + kChunk);
      while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
        ++lines;
        ++p;
      }
    }
    sink = lines;
  });
  const double reader = best_seconds([&] {
    LineSplitter splitter;
    std::size_t parsed = 0;
    for (std::size_t off = 0; off < stream.size(); off += kChunk) {
      splitter.feed(std::string_view(stream).substr(off, kChunk));
      while (auto line = splitter.next()) parsed += parse_sidecar_line(*line).has_value();
    }
    sink = parsed;
  });
  if (sink != messages) {
    std::fprintf(stderr, "parsed %zu of %zu messages\n", static_cast<std::size_t>(sink), messages);
    return 1;
  }
  const double mib = static_cast<double>(stream.size()) / (1 << 20);
  std::printf("sidecar reader: %zu messages, %.1f MiB\n", messages, mib);
  std::printf("  plain line split      %12.0f lines/s  %8.1f MiB/s\n", messages / split, mib / split);
  std::printf("  reader (split+parse)  %12.0f msgs/s   %8.1f MiB/s\n", messages / reader, mib / reader);
  std::printf("  ratio reader/split    %12.3f (time %.1fx)\n", split / reader, reader / split);
  return 0;
}
