// Sidecar reader throughput: messages per second from a file through the line splitter and the line
// parser (trimming, strict JSON scan, field extraction), against Node reading the same file with
// readline and JSON.parse, in one run. Goal: at least 5x Node's lines per second.
// Usage: bench_sidecar_reader [messages]
#include "sidecar/protocol.hpp"

#include <vk/testing/best_of.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using vorkel::sidecar::LineSplitter;
using vorkel::sidecar::parse_sidecar_line;

// Both timings take the best of this many runs: ours through best_seconds, and Node's inside its
// own script.
constexpr int kReps = 5;
// Volatile, so each run's parsed count is really stored and the timed reading cannot be optimised
// away; main also checks the last count against the message count.
volatile std::size_t sink;

// A realistic mix: events with small records, replies, and the odd long line.
std::string make_stream(std::size_t messages) {
  std::string out;
  for (std::size_t i = 0; i < messages; ++i) {
    // Cycles four message shapes by index, so the default 400000 gives 100000 of each. Case 2 ends
    // in CRLF, so the reader must trim a trailing carriage return.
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

// Reads the file as the sidecar's pipe is read: a chunk at a time into the splitter.
std::size_t read_messages(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  LineSplitter lines;
  std::size_t parsed = 0;
  for (;;) {
    while (auto line = lines.next()) parsed += !line->over_cap && parse_sidecar_line(line->text).has_value();
    // Reads straight into the splitter's free space and commits only the n bytes read; a read of 0
    // at end of file, or an error, ends the loop.
    auto room = lines.prepare();
    const ssize_t n = ::read(fd, room.data(), room.size());
    if (n <= 0) break;
    lines.commit(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parsed;
}

// Node reads the same file with readline and parses every line, best of `reps`; seconds, or < 0.
double node_seconds(const std::string& file, const std::string& dir) {
  // The script takes the file and the repetition count as its last two arguments. It prints "count
  // best-seconds" on one line, the format sscanf reads back below.
  static const char* script = R"(
const fs = require('fs');
const readline = require('readline');
const [file, reps] = process.argv.slice(-2);
function once() {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    let n = 0;
    const rl = readline.createInterface({ input: fs.createReadStream(file), crlfDelay: Infinity });
    rl.on('line', (line) => {
      try { const v = JSON.parse(line); if (v !== null && typeof v.type === 'string') n++; } catch {}
    });
    rl.on('close', () => resolve([n, Number(process.hrtime.bigint() - t0) / 1e9]));
  });
}
(async () => {
  let best = Infinity, n = 0;
  for (let i = 0; i < +reps; i++) { const [c, s] = await once(); n = c; best = Math.min(best, s); }
  console.log(n, best);
})();
)";
  const std::string js = dir + "/readline.js";
  FILE* f = std::fopen(js.c_str(), "w");
  if (f == nullptr) return -1;
  const bool written = std::fputs(script, f) >= 0;
  std::fclose(f);
  double seconds = -1;
  if (written) {
    // 2>&1 folds Node's error output into the captured text, so a failing run prints what Node
    // said.
    const std::string cmd = "node " + js + " " + file + " " + std::to_string(kReps) + " 2>&1";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char out[512] = {};
      const bool got = std::fgets(out, sizeof out, p) != nullptr;
      std::size_t n = 0;
      // A non-zero exit status, no output, or a line that does not scan as two numbers each report
      // -1.
      if (::pclose(p) != 0 || !got || std::sscanf(out, "%zu %lf", &n, &seconds) != 2) {
        std::fprintf(stderr, "node failed: %s", out);
        seconds = -1;
      }
    }
  }
  std::remove(js.c_str());
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t messages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400000;
  const std::string stream = make_stream(messages);
  // mkdtemp replaces the XXXXXX in place, so afterwards dir names the folder it made.
  char dir[] = "/tmp/vk-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string file = std::string(dir) + "/lines.jsonl";
  FILE* f = std::fopen(file.c_str(), "wb");
  const bool written = f != nullptr && std::fwrite(stream.data(), 1, stream.size(), f) == stream.size();
  if (f != nullptr) std::fclose(f);

  // 1e300 only marks an untimed run when the file could not be written; the check below returns
  // before it is used.
  const double ours = written ? vk::testing::best_seconds(kReps, [&] { sink = read_messages(file); }) : 1e300;
  const double node = written ? node_seconds(file, dir) : -1;
  std::remove(file.c_str());
  ::rmdir(dir);
  // sink holds the count from the last timed run. Unless it equals messages, the reported rates
  // would not describe a full parse.
  if (!written || sink != messages) {
    std::fprintf(stderr, "bench_sidecar_reader: parsed %zu of %zu messages\n", static_cast<std::size_t>(sink), messages);
    return 1;
  }

  // Bytes over 2^20; for example, 1048576 bytes gives 1.0 MiB.
  const double mib = static_cast<double>(stream.size()) / (1 << 20);
  std::printf("sidecar reader: %zu messages, %.1f MiB, read from a file in %zu KiB chunks\n", messages, mib,
              vorkel::sidecar::kReadChunk / 1024);
  std::printf("  reader (split+parse)       %12.0f msgs/s  %8.1f MiB/s\n", messages / ours, mib / ours);
  if (node < 0) {
    std::printf("  node readline+JSON.parse   (not measured)\n");
    // Exits with failure, so a run without Node is never read as meeting the goal.
    return 1;
  }
  std::printf("  node readline+JSON.parse   %12.0f lines/s %8.1f MiB/s\n", messages / node, mib / node);
  // Node's seconds over ours equals our rate over Node's, since both read the same file. For
  // example, 0.5 s against 0.1 s prints 5.00.
  std::printf("  ratio reader/node          %12.2f (goal >= 5)\n", node / ours);
  return 0;
}
