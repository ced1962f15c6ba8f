// Page messages as the GTK web view's message handler takes them, each beside the way it was taken
// before the handler checked messages by their head and size in bytes (length check, conversion, then
// everything on the reader or the main thread after it):
// - the largest accepted message (a dragged-out file's content as a byte array, just under the cap):
//   the main thread's share (checks and the conversion out of the JavaScript string) per MiB, as a
//   ratio to a plain copy of the same bytes, and the reader's share (the strict reader's pass, the
//   call's arguments, the drag source with its bytes);
// - an event emitted with a 50 MB payload of 25 million elements: the main thread's share (now the
//   checks, the conversion and the event's script; before also the arguments' pass, the payload's tree,
//   its text again and a check of that text) and the reader's;
// - a frame without the call key sending 201 MB with 16 escaped keys: the main thread's share (now the
//   head alone; before the conversion) and how long the reader is kept from every other call (now not
//   at all; before, its full pass, here with the scanner's present duplicate check);
// and for each the peak resident memory above what the process held before, as a multiple of the
// message.
#include "../page_message.hpp"

#include <webshell/args.hpp>
#include <webshell/ipc.hpp>
#include <vk/json.hpp>
#include <vk/json_scan.hpp>
#include <vk/testing/best_of.hpp>

#include <jsc/jsc.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using webshell::gtk::measure_message;

constexpr int kReps = 3;
volatile std::size_t sink;

// {"k":...,"c":"file_drag_prepare","a":{"source":{"kind":"bytes","name":"f.bin","bytes":[...]},...}}
// of `n` pseudo-random bytes.
std::string drag_message(std::size_t n) {
  std::string out = R"({"k":"key","c":"file_drag_prepare","f":"bench-document-001","a":{"requestId":"r","source":{"kind":"bytes","name":"f.bin","bytes":[)";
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

// plugin:event|emit of a payload of `n` zeros, as the glue writes it.
std::string emit_message(std::size_t n) {
  std::string out = R"({"k":"key","c":"plugin:event|emit","f":"bench-document-001","a":{"event":"zyr://big","payload":[)";
  out.reserve(2 * n + 128);
  for (std::size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
  out += "]}}";
  return out;
}

// A keyless frame's call: 16 keys of `each` characters, each beginning with an escape.
std::string keyless_message(std::size_t each) {
  std::string out = R"({"k":"","c":"device_info","a":{)";
  for (int i = 0; i < 16; ++i) {
    out += i ? ",\"\\u0061" : "\"\\u0061";
    out.append(each, 'x');
    out += static_cast<char>('A' + i);
    out += "\":0";
  }
  out += "}}";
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

// The peak resident memory above the present while `run` runs. Writing 5 to clear_refs starts the peak
// (VmHWM) again from the present size.
double peak_over(const std::function<void()>& run) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = status_bytes("VmRSS");
  run();
  return status_bytes("VmHWM") - before;
}

// The peaks of the two ways, each after both have run once, so that neither pays for the allocator's
// first growth.
void peaks(double& now, double& before, const std::function<void()>& run_now, const std::function<void()>& run_before) {
  run_now();
  run_before();
  before = peak_over(run_before);
  now = peak_over(run_now);
}

GBytes* convert(JSCValue* value) { return jsc_value_to_string_as_bytes(value); }

std::string_view view(GBytes* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return {data, size};
}

// The main thread before: the length check, then the conversion.
GBytes* length_then_convert(JSCValue* value) {
  JSCValue* length = jsc_value_object_get_property(value, "length");
  const double n = jsc_value_to_double(length);
  g_object_unref(length);
  return n > static_cast<double>(webshell::kMaxPageMessageBytes) ? nullptr : convert(value);
}

// The main thread now: the length and head, the head's checks, the size in bytes, then the conversion;
// nullptr when refused.
GBytes* checked_then_convert(JSCContext* js, JSCValue* value) {
  auto m = measure_message(js, value, false);
  if (!m || m->bytes > webshell::kMaxPageMessageBytes) return nullptr;
  auto head = webshell::read_message_head(m->head);
  if (!head || head->call_key != "key") return nullptr;
  m = measure_message(js, value, true);
  if (!m || m->bytes > webshell::kMaxPageMessageBytes) return nullptr;
  return convert(value);
}

// The drag source's bytes as a command reads them: scanned in place, the array decoded at once.
std::size_t source_bytes(std::string_view source) {
  thread_local vk::json::Scanner scanner;
  if (!scanner.scan(source).ok() || scanner.kind() != vk::json::Kind::Object) return 0;
  const auto* b = scanner.find("bytes");
  if (b == nullptr || b->kind != vk::json::Kind::Array) return 0;
  auto decoded = vk::json::decode_byte_array(b->value);
  return decoded ? decoded->size() : 0;
}

// The drag command's reading (reader, then the command's task): the decoded bytes' count.
std::size_t drag_reader_share(GBytes* bytes) {
  auto call = webshell::read_page_message(view(bytes));
  g_bytes_unref(bytes);
  if (!call) return 0;
  const webshell::CallArgs args(std::move(*call));
  auto source = args.raw("source");
  if (!source || !*source) return 0;
  return source_bytes((*source)->text);
}

// The event's script as the backend builds it.
std::size_t event_script(const std::string& payload) {
  const std::string script = "window.__ZYR_IPC__&&window.__ZYR_IPC__.event({\"event\":\"zyr://big\",\"payload\":" +
                             payload + ",\"handlers\":[1]});";
  return script.size();
}

struct Row {
  const char* what;
  double main_now, main_before;        // seconds
  double other_now, other_before;      // seconds: the reader's share, or how long it is kept busy
  double peak_now, peak_before;        // bytes
  double mib;
};

void print(const Row& r, const char* other) {
  std::printf("%s (%.1f MiB)\n", r.what, r.mib);
  std::printf("  main thread: %8.2f ms per MiB (%6.0f ms)   before: %8.2f ms per MiB (%6.0f ms)\n",
              r.main_now * 1000 / r.mib, r.main_now * 1000, r.main_before * 1000 / r.mib, r.main_before * 1000);
  std::printf("  %-11s %8.2f ms per MiB (%6.0f ms)   before: %8.2f ms per MiB (%6.0f ms)\n", other,
              r.other_now * 1000 / r.mib, r.other_now * 1000, r.other_before * 1000 / r.mib, r.other_before * 1000);
  const double size = r.mib * (1 << 20);
  std::printf("  peak memory over the baseline: %5.0f MiB = %.2fx the message   before: %5.0f MiB = %.2fx\n",
              r.peak_now / (1 << 20), r.peak_now / size, r.peak_before / (1 << 20), r.peak_before / size);
}

double best(const std::function<void()>& run, const std::function<void()>& prepare = {}) {
  return vk::testing::best_seconds(kReps, run, prepare ? prepare : [] {});
}

}  // namespace

int main() {
  JSCContext* js = jsc_context_new();
  const auto js_string = [&](const std::string& text) {
    return jsc_value_new_string_from_bytes(js, g_bytes_new_static(text.data(), text.size()));
  };
  bool read_all = true;

  // The largest drag, as many bytes as a file at the bound takes on average, cut to the cap.
  std::string drag = drag_message(52'428'800);
  if (drag.size() > webshell::kMaxPageMessageBytes) drag.resize(webshell::kMaxPageMessageBytes);
  {
    JSCValue* value = js_string(drag);
    Row r{"largest accepted message: a 50 MiB file as a byte array", 0, 0, 0, 0, 0, 0,
          static_cast<double>(drag.size()) / (1 << 20)};
    std::size_t decoded = 0;
    peaks(
        r.peak_now, r.peak_before,
        [&] {
          if (GBytes* b = checked_then_convert(js, value)) decoded = drag_reader_share(b);
        },
        [&] {
          if (GBytes* b = length_then_convert(value)) sink = drag_reader_share(b);
        });
    read_all = read_all && decoded > 0;
    std::vector<char> copy(drag.size());
    const double plain = best([&] {
      std::memcpy(copy.data(), drag.data(), drag.size());
      sink = static_cast<std::size_t>(copy[copy.size() / 2]);
    });
    r.main_now = best([&] {
      GBytes* b = checked_then_convert(js, value);
      sink = b ? g_bytes_get_size(b) : 0;
      if (b) g_bytes_unref(b);
    });
    r.main_before = best([&] {
      GBytes* b = length_then_convert(value);
      sink = b ? g_bytes_get_size(b) : 0;
      if (b) g_bytes_unref(b);
    });
    GBytes* pending = nullptr;
    r.other_now = r.other_before =
        best([&] { sink = drag_reader_share(pending); }, [&] { pending = convert(value); });
    print(r, "reader:");
    std::printf("  plain copy:  %8.2f ms per MiB; main thread now %.1fx the copy, before %.1fx\n",
                plain * 1000 / r.mib, r.main_now / plain, r.main_before / plain);
    g_object_unref(value);
  }
  drag = std::string();

  // A 50 MB emit of 25 million elements.
  {
    const std::string text = emit_message(25'000'000);
    JSCValue* value = js_string(text);
    Row r{"event emitted with a payload of 25 million elements", 0, 0, 0, 0, 0, 0,
          static_cast<double>(text.size()) / (1 << 20)};
    // Now: the reader reads the call and its arguments; the main thread takes the payload's text.
    const auto reader_now = [](GBytes* b) {
      auto call = webshell::read_page_message(view(b));
      g_bytes_unref(b);
      if (call) webshell::read_module_arguments(*call);
      return call;
    };
    const auto main_after_reader_now = [](const webshell::Call& call) {
      auto payload = call.args ? call.args->raw("payload", false) : vk::error("no arguments");
      return payload && *payload ? event_script(std::string((*payload)->text)) : 0;
    };
    // Before: the reader's pass; on the main thread the arguments, the payload's tree and text, its check.
    const auto reader_before = [](GBytes* b) {
      auto call = webshell::read_page_message(view(b));
      g_bytes_unref(b);
      return call;
    };
    const auto main_after_reader_before = [](const webshell::Call& call) -> std::size_t {
      const webshell::CallArgs args(call);
      auto payload = args.find("payload", false);
      if (!payload || !*payload) return 0;
      const std::string written = (*payload)->dump();
      return nlohmann::json::accept(written) ? event_script(written) : 0;
    };
    peaks(
        r.peak_now, r.peak_before,
        [&] {
          if (GBytes* b = checked_then_convert(js, value))
            if (auto call = reader_now(b)) read_all = read_all && main_after_reader_now(*call) > 0;
        },
        [&] {
          if (GBytes* b = length_then_convert(value))
            if (auto call = reader_before(b)) sink = main_after_reader_before(*call);
        });
    GBytes* pending = nullptr;
    std::optional<webshell::Call> call;
    const auto keep = [&](vk::Result<webshell::Call> read) {
      if (read) call = std::move(*read);
      read_all = read_all && read.ok();
    };
    r.other_now = best([&] { keep(reader_now(pending)); }, [&] { pending = convert(value); });
    r.main_now = best([&] { sink = main_after_reader_now(*call); }) + best([&] {
                   GBytes* b = checked_then_convert(js, value);
                   if (b) g_bytes_unref(b);
                 });
    r.other_before = best([&] { keep(reader_before(pending)); }, [&] { pending = convert(value); });
    r.main_before = best([&] { sink = main_after_reader_before(*call); }) + best([&] {
                      GBytes* b = length_then_convert(value);
                      if (b) g_bytes_unref(b);
                    });
    print(r, "reader:");
    g_object_unref(value);
  }

  // A keyless frame's 201 MB call with 16 escaped keys.
  {
    const std::string text = keyless_message(12'560'000);
    JSCValue* value = js_string(text);
    Row r{"keyless frame: 201 MB with 16 escaped keys", 0, 0, 0, 0, 0, 0, static_cast<double>(text.size()) / (1 << 20)};
    const auto refused_now = [&] {
      auto m = measure_message(js, value, false);
      return m && webshell::read_message_head(m->head).ok() && webshell::read_message_head(m->head)->call_key.empty();
    };
    peaks(r.peak_now, r.peak_before, [&] { read_all = read_all && refused_now(); },
          [&] {
            if (GBytes* b = length_then_convert(value)) {
              sink = webshell::read_page_message(view(b)).ok();
              g_bytes_unref(b);
            }
          });
    r.main_now = best([&] { sink = refused_now(); });
    r.main_before = best([&] {
      GBytes* b = length_then_convert(value);
      if (b) g_bytes_unref(b);
    });
    r.other_now = 0;  // refused before the reader
    GBytes* pending = nullptr;
    r.other_before = best([&] { sink = webshell::read_page_message(view(pending)).ok(); },
                          [&] {
                            if (pending) g_bytes_unref(pending);
                            pending = convert(value);
                          });
    if (pending) g_bytes_unref(pending);
    print(r, "reader busy:");
    g_object_unref(value);
  }
  g_object_unref(js);
  if (!read_all) {
    std::fprintf(stderr, "a message was not read as it should be\n");
    return 1;
  }
}
