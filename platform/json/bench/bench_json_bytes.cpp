// Byte-array codec speed: encoding and decoding N MiB of random bytes (default 50), as ratios to a
// memcpy of the same bytes and to Node's JSON.stringify / JSON.parse of the same array, in one run.
// Usage: bench_json_bytes [MiB]
#include "../byte_array_paths.hpp"

#include <vk/json.hpp>
#include <vk/testing/best_of.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int reps = 5;
constexpr int node_reps = 3;  // a Node parse of 50 MiB takes seconds

volatile std::size_t sink;

template <class F>
double best_ms(F&& f) {
  return vk::testing::best_ms(reps, f);
}

struct NodeTimes {
  double stringify_ms = 0;
  double parse_ms = 0;
  bool ok = false;
};

// Node reads the same bytes from a file and times its own stringify and parse of them as an array.
NodeTimes run_node(const std::vector<std::uint8_t>& bytes) {
  static const char* script = R"(
const fs = require('fs');
const [file, reps] = process.argv.slice(-2);
const arr = Array.from(fs.readFileSync(file));
let text, s = Infinity, p = Infinity;
for (let i = 0; i < +reps; i++) {
  const t0 = process.hrtime.bigint(); text = JSON.stringify(arr); const t1 = process.hrtime.bigint();
  s = Math.min(s, Number(t1 - t0) / 1e6);
}
for (let i = 0; i < +reps; i++) {
  const t0 = process.hrtime.bigint(); const a = JSON.parse(text); const t1 = process.hrtime.bigint();
  if (a.length !== arr.length) throw new Error('length mismatch');
  p = Math.min(p, Number(t1 - t0) / 1e6);
}
console.log(s, p);
)";
  NodeTimes t;
  char dir[] = "/tmp/vk-bench-XXXXXX";
  if (!mkdtemp(dir)) return t;
  const std::string data = std::string(dir) + "/bytes", js = std::string(dir) + "/codec.js";
  FILE* f = std::fopen(data.c_str(), "wb");
  FILE* g = std::fopen(js.c_str(), "w");
  if (f && g && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fputs(script, g) >= 0) {
    std::fclose(f);
    std::fclose(g);
    f = g = nullptr;
    const std::string cmd =
        "node --max-old-space-size=8192 " + js + " " + data + " " + std::to_string(node_reps) + " 2>&1";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char line[512] = {};
      std::string out;
      while (std::fgets(line, sizeof line, p)) out += line;
      const int status = pclose(p);
      t.ok = status == 0 && std::sscanf(out.c_str(), "%lf %lf", &t.stringify_ms, &t.parse_ms) == 2;
      if (!t.ok) std::fprintf(stderr, "node failed: %s", out.c_str());
    }
  }
  if (f) std::fclose(f);
  if (g) std::fclose(g);
  std::remove(data.c_str());
  std::remove(js.c_str());
  rmdir(dir);
  return t;
}

void line(const char* name, double ms, double mib, const char* extra = "") {
  std::printf("%-16s %9.2f ms %9.1f MiB/s%s\n", name, ms, mib / (ms / 1000), extra);
}

}  // namespace

int main(int argc, char** argv) {
  const double mib = argc > 1 ? std::atof(argv[1]) : 50.0;
  const auto n = static_cast<std::size_t>(mib * 1024 * 1024);
  if (n == 0) {
    std::fprintf(stderr, "usage: bench_json_bytes [MiB]\n");
    return 2;
  }

  std::vector<std::uint8_t> bytes(n);
  std::mt19937_64 rng(2024);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t r = rng();
    std::memcpy(&bytes[i], &r, 8);
  }
  for (std::size_t i = n / 8 * 8; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(rng());

  // The baseline copies into a buffer whose pages are already mapped and touched: a fresh one would
  // count the kernel's page faults into the baseline and make the codec look closer to it.
  std::vector<std::uint8_t> dst(n, 1);
  const double memcpy_ms = best_ms([&] {
    std::memcpy(dst.data(), bytes.data(), n);
    sink = sink + dst[n / 2];
  });

  std::string text;
  const double encode_ms = best_ms([&] {
    text.clear();
    text.shrink_to_fit();
    vk::json::append_byte_array(text, bytes);
    sink = sink + text.size();
  });

  // The same encoding into an output that keeps its pages: what is left is the codec's own work,
  // the rest of the line above is the kernel mapping fresh pages.
  const double encode_reused_ms = best_ms([&] {
    text.clear();
    vk::json::append_byte_array(text, bytes);
    sink = sink + text.size();
  });

  bool round_trip = true;
  const double decode_ms = best_ms([&] {
    auto r = vk::json::decode_byte_array(text);
    round_trip = round_trip && r.ok() && *r == bytes;
    sink = sink + (r.ok() ? r->size() : 0);
  });
  // The same into an output that keeps its pages.
  std::vector<std::uint8_t> decoded;
  const double decode_reused_ms = best_ms([&] {
    auto r = vk::json::detail::decode_byte_array(text, vk::json::detail::best_byte_array_path(), decoded);
    round_trip = round_trip && r.ok();
    sink = sink + decoded.size();
  });
  if (!round_trip || decoded != bytes) {
    std::fprintf(stderr, "bench_json_bytes: the decoded bytes differ from the input\n");
    return 1;
  }

  const NodeTimes node = run_node(bytes);

  std::printf("bench_json_bytes: %.1f MiB of random bytes, JSON text %.1f MiB, best of %d (node: %d), "
              "codec (%s path) into fresh outputs, memcpy into a touched buffer\n",
              mib, static_cast<double>(text.size()) / (1024 * 1024), reps, node_reps,
              vk::json::detail::name(vk::json::detail::best_byte_array_path()));
  line("memcpy", memcpy_ms, mib);
  line("encode", encode_ms, mib);
  line("encode, reused", encode_reused_ms, mib);
  line("decode", decode_ms, mib);
  line("decode, reused", decode_reused_ms, mib);
  if (node.ok) {
    line("node stringify", node.stringify_ms, mib);
    line("node parse", node.parse_ms, mib);
  } else {
    std::printf("node             not measured (node missing or failed)\n");
  }
  std::printf("ratio encode/memcpy %.2f  decode/memcpy %.2f  (aim: below 10; encode, reused/memcpy %.2f)\n",
              encode_ms / memcpy_ms, decode_ms / memcpy_ms, encode_reused_ms / memcpy_ms);
  std::printf("ratio, reused outputs: encode/memcpy %.2f  decode/memcpy %.2f  (aim: at most 4)\n",
              encode_reused_ms / memcpy_ms, decode_reused_ms / memcpy_ms);
  if (node.ok) {
    std::printf("ratio encode/node   %.2f  decode/node   %.2f  (aim: below 1)\n", encode_ms / node.stringify_ms,
                decode_ms / node.parse_ms);
  }

  // Every path this processor has, forced, so that the narrower ones can be judged on a processor
  // that would never pick them.
  using vk::json::detail::ByteArrayPath;
  std::printf("per path, fresh outputs, ratio to memcpy:\n");
  std::string reused_lines;
  for (const ByteArrayPath path : vk::json::detail::all_byte_array_paths) {
    if (!vk::json::detail::available(path)) continue;
    std::string out;
    const double path_encode_ms = best_ms([&] {
      out.clear();
      out.shrink_to_fit();
      vk::json::detail::append_byte_array(out, bytes, path);
      sink = sink + out.size();
    });
    bool same = out == text;
    const double path_decode_ms = best_ms([&] {
      auto r = vk::json::detail::decode_byte_array(text, path);
      same = same && r.ok() && *r == bytes;
      sink = sink + (r.ok() ? r->size() : 0);
    });
    if (!same) {
      std::fprintf(stderr, "bench_json_bytes: the %s path does not round-trip\n", vk::json::detail::name(path));
      return 1;
    }
    std::printf("  %-8s encode %6.2f  decode %6.2f\n", vk::json::detail::name(path), path_encode_ms / memcpy_ms,
                path_decode_ms / memcpy_ms);

    const double path_encode_reused_ms = best_ms([&] {
      out.clear();
      vk::json::detail::append_byte_array(out, bytes, path);
      sink = sink + out.size();
    });
    const double path_decode_reused_ms = best_ms([&] {
      auto r = vk::json::detail::decode_byte_array(text, path, decoded);
      same = same && r.ok();
      sink = sink + decoded.size();
    });
    if (!same || out != text || decoded != bytes) {
      std::fprintf(stderr, "bench_json_bytes: the %s path does not round-trip\n", vk::json::detail::name(path));
      return 1;
    }
    char reused[128];
    std::snprintf(reused, sizeof reused, "  %-8s encode %6.2f  decode %6.2f\n", vk::json::detail::name(path),
                  path_encode_reused_ms / memcpy_ms, path_decode_reused_ms / memcpy_ms);
    reused_lines += reused;
  }
  std::printf("per path, reused outputs, ratio to memcpy:\n%s", reused_lines.c_str());
  return 0;
}
