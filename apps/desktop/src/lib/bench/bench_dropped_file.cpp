// A dropped 50 MiB file through the program's dispatcher on the in-memory shell, up to the answer text
// the page gets, as ratios to the byte-array codec's own encode of the same bytes and to a memcpy into
// a touched buffer, in one run. The file sits in the page cache, so the read is a copy too.
#include <file_bridge/file_bridge.hpp>
#include <lib/commands.hpp>
#include <lib/context.hpp>
#include <lib/program_commands.hpp>
#include <lib/wiring.hpp>

#include <desktop/assets.hpp>
#include <vk/json.hpp>
#include <vk/testing/best_of.hpp>
#include <webshell/headless.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vorkel::config {
const AssetTable& fixture_assets();
}

namespace {

namespace fs = std::filesystem;
constexpr int reps = 5;
constexpr std::size_t file_bytes = vorkel::file_bridge::kMaxDroppedFileBytes;  // the largest file still read

volatile std::size_t sink;

template <class F>
double best_ms(F&& f) {
  return vk::testing::best_ms(reps, f);
}

void line(const char* name, double ms, const char* extra = "") {
  std::printf("%-22s %9.2f ms %9.1f MiB/s%s\n", name, ms, (file_bytes / 1048576.0) / (ms / 1000), extra);
}

// The program's commands on the headless backend, as the desktop wires them, without the start-up
// steps (no sidecar, no proxies): only the dispatch and the answer are measured.
struct Shell {
  webshell::AppHandle app;

  Shell() {
    if (!vk::runtime::started()) vk::runtime::start({4, 4});
    vorkel::lib::Assembly modules;
    modules.manage_service_states = vorkel::lib::assemble_modules().manage_service_states;
    auto slot = std::make_shared<vorkel::lib::AppSlot>();
    webshell::Builder b(webshell::headless::backend({}));
    vorkel::lib::wire_builder(b, modules, vorkel::lib::program_commands(), slot);
    auto ctx = vorkel::lib::create_context_on_thread(vorkel::config::fixture_assets());
    if (!ctx) throw std::runtime_error(ctx.error());
    auto built = b.build(std::move(ctx.value()));
    if (!built) throw std::runtime_error(built.error());
    app = built.value();
    slot->set(app);
    if (!h().start()) throw std::runtime_error("the headless app did not start");
  }
  ~Shell() {
    if (!h().exit_code()) app->exit(0);
    h().join();
  }
  webshell::headless::HeadlessApp& h() const { return webshell::headless::of(app); }
};

}  // namespace

int main() {
  char dir[] = "/tmp/vk-bench-drop-XXXXXX";
  if (!::mkdtemp(dir)) {
    std::perror("bench_dropped_file: mkdtemp");
    return 1;
  }
  const fs::path file = fs::path(dir) / "big.bin";
  struct Cleanup {
    const char* dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  std::vector<std::uint8_t> bytes(file_bytes);
  std::mt19937_64 rng(2024);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t r = rng();
    std::memcpy(&bytes[i], &r, 8);
  }
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "bench_dropped_file: cannot write %s\n", file.c_str());
      return 1;
    }
  }

  // Baselines: a copy into pages already mapped, and the codec's encode into a fresh string.
  std::vector<std::uint8_t> dst(file_bytes, 1);
  const double memcpy_ms = best_ms([&] {
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    sink = sink + dst[bytes.size() / 2];
  });
  const double encode_ms = best_ms([&] {
    std::string text;
    vk::json::append_byte_array(text, bytes);
    sink = sink + text.size();
  });

  // The file bridge's own work without the dispatcher: read, then write the answer.
  std::string direct;
  const double read_ms = best_ms([&] {
    auto entries = vorkel::file_bridge::collect_dropped_files({file.string()});
    sink = sink + entries.at(0).bytes.size();
  });
  const double bridge_ms = best_ms([&] {
    direct = vorkel::file_bridge::to_json_text(vorkel::file_bridge::collect_dropped_files({file.string()}));
    sink = sink + direct.size();
  });

  Shell shell;
  const std::string args = R"({"paths":[)" + vk::json::Value(file.string()).dump() + "]}";
  std::optional<webshell::headless::Answer> answer;
  const double command_ms = best_ms([&] {
    answer = shell.h().call_from("main", "read_dropped_paths", args, std::chrono::seconds(120));
    sink = sink + (answer ? answer->text.size() : 0);
  });
  if (!answer || !answer->ok || answer->text != direct) {
    std::fprintf(stderr, "bench_dropped_file: the command's answer differs from the file bridge's own text\n");
    return 1;
  }

  std::printf("bench_dropped_file: a %.1f MiB file of random bytes, answer %.1f MiB, best of %d; "
              "MiB/s of file bytes\n",
              file_bytes / 1048576.0, direct.size() / 1048576.0, reps);
  line("memcpy", memcpy_ms);
  line("codec encode", encode_ms);
  line("read (collect)", read_ms);
  line("read + answer text", bridge_ms);
  line("read_dropped_paths", command_ms, "  (dispatcher, headless, answer as the page gets it)");
  std::printf("ratio command/encode %.2f  command/memcpy %.2f  (read + answer text)/encode %.2f  "
              "dispatch overhead/encode %.2f\n",
              command_ms / encode_ms, command_ms / memcpy_ms, bridge_ms / encode_ms,
              (command_ms - bridge_ms) / encode_ms);
  return 0;
}
