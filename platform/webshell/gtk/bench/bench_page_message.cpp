// The main thread's share of the largest page message the program takes (a dragged-out file's content
// as a byte array, just under the length cap): the length check, the conversion out of the JavaScript
// string and the strict reader's one pass, as the GTK web view's message handler runs them, per MiB
// and as a ratio to a plain copy of the same bytes measured in the same run.
#include <webshell/ipc.hpp>
#include <vk/testing/best_of.hpp>

#include <jsc/jsc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kReps = 5;
volatile std::size_t sink;

// {"k":...,"c":"file_drag_prepare","a":{"source":{"kind":"bytes","name":"f.bin","bytes":[...]},...}}
// of `n` pseudo-random bytes, cut to the cap.
std::string drag_message(std::size_t n) {
  std::string out = R"({"k":"key","c":"file_drag_prepare","a":{"requestId":"r","source":{"kind":"bytes","name":"f.bin","bytes":[)";
  out.reserve(4 * n + 256);
  std::uint32_t x = 2463534242u;
  char num[8];
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    const int len = std::snprintf(num, sizeof num, i ? ",%u" : "%u", x & 0xff);
    out.append(num, static_cast<std::size_t>(len));
  }
  out += "]}}}";
  return out;
}

}  // namespace

int main() {
  // As many bytes as a file at the file bridge's bound takes on average.
  std::string text = drag_message(52'428'800);
  if (text.size() > webshell::kMaxPageMessageLength) text.resize(webshell::kMaxPageMessageLength);
  const double mib = static_cast<double>(text.size()) / (1 << 20);

  JSCContext* js = jsc_context_new();
  JSCValue* value = jsc_value_new_string_from_bytes(js, g_bytes_new_static(text.data(), text.size()));

  std::vector<char> copy(text.size());
  const double plain = vk::testing::best_seconds(kReps, [&] {
    std::memcpy(copy.data(), text.data(), text.size());
    sink = static_cast<std::size_t>(copy[copy.size() / 2]);
  });
  bool read_ok = false;
  const double handler = vk::testing::best_seconds(kReps, [&] {
    JSCValue* length = jsc_value_object_get_property(value, "length");
    const double n = jsc_value_to_double(length);
    g_object_unref(length);
    if (n > static_cast<double>(webshell::kMaxPageMessageLength)) return;
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    auto call = webshell::read_page_message(std::string_view(data, size));
    read_ok = call.ok();
    sink = call ? call->json.size() : 0;
    g_bytes_unref(bytes);
  });
  if (!read_ok) {
    std::fprintf(stderr, "the message was not read\n");
    return 1;
  }
  std::printf("page message of %.1f MiB (the largest accepted kind: a 50 MiB file as a byte array)\n", mib);
  std::printf("  main thread:  %7.2f ms per MiB  (%.0f ms in all)\n", handler * 1000 / mib, handler * 1000);
  std::printf("  plain copy:   %7.2f ms per MiB\n", plain * 1000 / mib);
  std::printf("  ratio to the copy: %.1fx\n", handler / plain);
  g_object_unref(value);
  g_object_unref(js);
}
