// UTF-8 check throughput on what it sees most (sidecar lines, request heads: ASCII with the odd
// accented letter), against a byte-at-a-time check of the same bytes in the same run.
#include <vk/text.hpp>
#include <vk/testing/best_of.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Repetitions handed to vk::testing::best_seconds for each mix and checker.
constexpr int kReps = 7;
// Storing each pass's count in a volatile keeps the compiler from dropping checks whose results
// are otherwise unused.
volatile std::size_t sink;

// The same rules read one byte at a time.
bool bytewise_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bounds test makes a sequence cut at the end return false instead of reading past the view.
  const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  while (i < s.size()) {
    const unsigned char c = b(i);
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2) && !(c == 0xE0 && b(i + 1) < 0xA0) &&
               !(c == 0xED && b(i + 1) >= 0xA0)) {
      // E0 needs a second byte of at least A0, ruling out overlong forms, and ED needs one below
      // A0, ruling out surrogates: ED A0 80 would be U+D800 and is refused.
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3) &&
               !(c == 0xF0 && b(i + 1) < 0x90) && !(c == 0xF4 && b(i + 1) >= 0x90)) {
      // F0 needs a second byte of at least 90 (not overlong) and F4 one below 90 (at most
      // U+10FFFF); F5 and above reach the final else.
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

template <class F>
double best_seconds(const std::vector<std::string>& lines, F&& check) {
  return vk::testing::best_seconds(kReps, [&] {
    std::size_t ok = 0;
    // Counting the lines that pass uses each result, so no check is skipped.
    for (const auto& line : lines) ok += check(line) ? 1 : 0;
    sink = ok;
  });
}

}  // namespace

int main() {
  struct Mix {
    const char* name;
    std::vector<std::string> lines;
  };
  std::vector<Mix> mixes(3);
  mixes[0].name = "ASCII lines (200 B)";
  mixes[1].name = "lines with one accented letter (200 B)";
  mixes[2].name = "request heads (700 B)";
  for (int i = 0; i < 200000; ++i) {
    std::string line = R"({"type":"plugin-operation","record":{"id":"op-)" + std::to_string(i) +
                       R"(","plugin":"@vorkel/market","state":"running","progress":0.42,"steps":[1,2,3]}})";
    // The first two mixes are 200000 lines of exactly 200 bytes, so 40,000,000 bytes each.
    line.resize(200, ' ');
    mixes[0].lines.push_back(line);
    // Two ASCII bytes become the two-byte é, so the line stays at 200 bytes.
    line.replace(120, 2, "\xC3\xA9");
    mixes[1].lines.push_back(line);
    std::string head = "GET /assets/index-" + std::to_string(i) +
                       ".js HTTP/1.1\r\nHost: 127.0.0.1:41234\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
                       "Accept: */*\r\nAccept-Language: en-US,en;q=0.9\r\nAccept-Encoding: gzip, deflate, br\r\n"
                       "Cookie: session=" + std::string(400, 'c') + "\r\n\r\n";
    mixes[2].lines.push_back(head);
  }
  std::printf("%-40s %14s %14s %8s\n", "input", "bytewise MB/s", "is_utf8 MB/s", "ratio");
  for (const auto& mix : mixes) {
    std::size_t bytes = 0;
    for (const auto& l : mix.lines) bytes += l.size();
    const double base = best_seconds(mix.lines, bytewise_utf8);
    const double fast = best_seconds(mix.lines, [](const std::string& s) { return vk::text::is_utf8(s); });
    // MB/s is bytes per second over 1e6: 40,000,000 bytes in 0.02 s prints 2000. A ratio above 1
    // means is_utf8 was faster than the bytewise check.
    std::printf("%-40s %14.0f %14.0f %7.2fx\n", mix.name, bytes / base / 1e6, bytes / fast / 1e6, base / fast);
  }
  return 0;
}
