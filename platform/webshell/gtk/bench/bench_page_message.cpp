// The largest page message the program takes (a dragged-out file's content as a byte array, just
// under the length cap), as the GTK web view's message handler takes it:
// - the main thread's share (the length check and the conversion out of the JavaScript string), per
//   MiB and as a ratio to a plain copy of the same bytes measured in the same run; the reader's share
//   (the strict reader's pass, the call's arguments and the drag source with its bytes) beside it;
// - the peak resident memory above what the process held before, while the message goes from the
//   JavaScript string through the reader to the decoded bytes, as a multiple of the message.
#include <file_bridge/drag_source.hpp>
#include <webshell/args.hpp>
#include <webshell/ipc.hpp>
#include <vk/testing/best_of.hpp>

#include <jsc/jsc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kReps = 5;
volatile std::size_t sink;

// {"k":...,"c":"file_drag_prepare","a":{"source":{"kind":"bytes","name":"f.bin","bytes":[...]},...}}
// of `n` pseudo-random bytes.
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

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); -1 when unreadable.
double status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024;
  return -1;
}

// What the main thread does with the message: nullptr when it is refused by its length.
GBytes* main_thread_share(JSCValue* value) {
  JSCValue* length = jsc_value_object_get_property(value, "length");
  const double n = jsc_value_to_double(length);
  g_object_unref(length);
  if (n > static_cast<double>(webshell::kMaxPageMessageLength)) return nullptr;
  return jsc_value_to_string_as_bytes(value);
}

// What the reader and the drag command's argument decoding do with it; the decoded bytes' count.
std::size_t reader_share(GBytes* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  auto call = webshell::read_page_message(std::string_view(data, size));
  g_bytes_unref(bytes);
  if (!call) return 0;
  const webshell::CallArgs args(std::move(*call));
  auto source = args.raw("source");
  if (!source || !*source) return 0;
  const auto drag = vorkel::file_bridge::read_drag_source((*source)->text);
  return drag.bytes ? drag.bytes->size() : 0;
}

}  // namespace

int main() {
  constexpr std::size_t kFile = 52'428'800;  // the file bridge's bound
  // As many bytes as a file at the bound takes on average, cut to the cap.
  std::string text = drag_message(kFile);
  if (text.size() > webshell::kMaxPageMessageLength) text.resize(webshell::kMaxPageMessageLength);
  const double mib = static_cast<double>(text.size()) / (1 << 20);

  JSCContext* js = jsc_context_new();
  JSCValue* value = jsc_value_new_string_from_bytes(js, g_bytes_new_static(text.data(), text.size()));

  // Memory first, before the timed runs leave anything in the allocator's hands. Writing 5 to
  // clear_refs starts the peak (VmHWM) again from the present size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = status_bytes("VmRSS");
  std::size_t decoded = 0;
  if (GBytes* bytes = main_thread_share(value)) decoded = reader_share(bytes);
  const double peak = status_bytes("VmHWM") - before;
  if (decoded == 0 || before < 0 || peak <= 0) {
    std::fprintf(stderr, "the message was not read, or the memory figures are unreadable\n");
    return 1;
  }

  std::vector<char> copy(text.size());
  const double plain = vk::testing::best_seconds(kReps, [&] {
    std::memcpy(copy.data(), text.data(), text.size());
    sink = static_cast<std::size_t>(copy[copy.size() / 2]);
  });
  const double main_thread = vk::testing::best_seconds(kReps, [&] {
    GBytes* bytes = main_thread_share(value);
    sink = bytes ? g_bytes_get_size(bytes) : 0;
    if (bytes) g_bytes_unref(bytes);
  });
  GBytes* pending = nullptr;
  const double reader = vk::testing::best_seconds(
      kReps, [&] { sink = reader_share(pending); }, [&] { pending = main_thread_share(value); });

  std::printf("page message of %.1f MiB (the largest accepted kind: a 50 MiB file as a byte array)\n", mib);
  std::printf("  main thread:  %7.2f ms per MiB  (%.0f ms in all)  ratio to the copy: %.1fx\n", main_thread * 1000 / mib,
              main_thread * 1000, main_thread / plain);
  std::printf("  reader:       %7.2f ms per MiB  (%.0f ms in all, off the main thread)\n", reader * 1000 / mib,
              reader * 1000);
  std::printf("  plain copy:   %7.2f ms per MiB\n", plain * 1000 / mib);
  std::printf("  peak memory over the baseline: %.0f MiB = %.2fx the message (%zu bytes decoded)\n", peak / (1 << 20),
              peak / static_cast<double>(text.size()), decoded);
  g_object_unref(value);
  g_object_unref(js);
}
