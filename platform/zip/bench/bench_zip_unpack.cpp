// Unpacking a runtime-like archive (tens of thousands of small files, Zstandard and Deflate mixed)
// with extract_all on 1 thread, 4 threads and every core, against `7z x` of the same archive on one
// thread and on its own choice of threads, measured in one run.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vk/zip.hpp"
#include "zip_writer.hpp"
#include <vk/testing/best_of.hpp>

namespace fs = std::filesystem;

namespace {

// Builds exactly `size` bytes of code-like tokens and occasional identifiers, so the compressors
// see repetition similar to script sources. The loop overshoots by a token or so, and resize trims
// it.
std::string source_like(std::mt19937& rng, std::size_t size) {
  static const char* const words[] = {"module.exports", "function", "return", "const", "require(",
                                      "this.", "null", "=>", "{\n", "}\n", ";\n", "async", "await"};
  std::string s;
  s.reserve(size + 32);
  while (s.size() < size) {
    s += words[rng() % std::size(words)];
    s += ' ';
    if (rng() % 4 == 0) s += "id" + std::to_string(rng() % 5000);
  }
  s.resize(size);
  return s;
}

std::string build_archive(int files) {
  // A fixed seed yields the same archive every run, so timings can be compared across runs.
  std::mt19937 rng(42);
  vk::zip::testing::ZipWriter w;
  for (int i = 0; i < files; ++i) {
    // node_modules-like nesting: package / folder / file, mostly small files.
    const std::string name = "node_modules/pkg" + std::to_string(i % 700) + "/" +
                             (i % 3 ? "lib/" : "dist/esm/") + "file" + std::to_string(i) + ".js";
    // About one file in ten is large (20,000 to 79,999 bytes); the others take 200 to 4,199 bytes.
    // Odd-numbered files use Zstandard, even ones Deflate.
    const std::size_t size = rng() % 10 == 0 ? 20'000 + rng() % 60'000 : 200 + rng() % 4'000;
    w.add_file(name, source_like(rng, size), i % 2 ? vk::zip::method::zstd : vk::zip::method::deflate);
  }
  w.add_file("lib/index.js", "require('./main');\n", vk::zip::method::deflate);
  return w.finish();
}

// Files and bytes below `root`.
std::pair<std::size_t, std::uintmax_t> tally(const fs::path& root) {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  // Only regular files count, so the two tools' directory entries do not affect the comparison.
  for (const auto& it : fs::recursive_directory_iterator(root)) {
    if (it.is_regular_file()) {
      ++files;
      bytes += it.file_size();
    }
  }
  return {files, bytes};
}

}  // namespace

// Optional arguments: number of files (30000), runs (3).
int main(int argc, char** argv) {
  // A non-numeric argument reads as 0.
  const int files = argc > 1 ? std::atoi(argv[1]) : 30'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string tmpl = (fs::temp_directory_path() / "vk-bench-zip-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place. Exit code 2 keeps a setup failure apart from an
  // extraction failure.
  if (!::mkdtemp(tmpl.data())) return 2;
  const fs::path dir = tmpl;
  const fs::path zip = dir / "runtime.zip";
  vk::zip::testing::write_file(zip, build_archive(files));

  auto archive = vk::zip::Archive::open(zip);
  if (!archive) {
    std::fprintf(stderr, "%s\n", archive.error().c_str());
    return 1;
  }
  // hardware_concurrency may report 0, so at least one core is assumed.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto ours = [&](unsigned threads) {
    return vk::testing::best_seconds(runs, [&] {
      auto r = vk::zip::extract_all(*archive, dir / "ours", {}, threads);
      if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
      return r.ok();
    }, [&] { fs::remove_all(dir / "ours"); });  // removing the last output is not the writer's time
  };
  const auto seven = [&](const char* threads) {
    return vk::testing::best_seconds(runs, [&] {
      // Paths are single-quoted for the shell, and all output is discarded. A run counts as
      // successful only on exit status 0, and an empty thread option leaves the thread choice to
      // 7z.
      const std::string cmd = std::string("7z x -y -bd ") + threads + " -o'" + (dir / "7z").string() + "' '" +
                              zip.string() + "' >/dev/null 2>&1";
      return std::system(cmd.c_str()) == 0;
    }, [&] { fs::remove_all(dir / "7z"); });
  };
  const double ours_1 = ours(1);
  const double ours_4 = ours(4);
  const double ours_all = ours(cores);
  const double seven_1 = seven("-mmt=1");
  const double seven_all = seven("");
  // A negative timing marks a failed run.
  if (std::min({ours_1, ours_4, ours_all, seven_1, seven_all}) < 0) {
    std::fprintf(stderr, "bench_zip_unpack: an extraction failed\n");
    fs::remove_all(dir);
    return 1;
  }
  // Both outputs are tallied before removal and compared by file count and total bytes only, not
  // by contents.
  const auto [our_files, our_bytes] = tally(dir / "ours");
  const auto [seven_files, seven_bytes] = tally(dir / "7z");
  fs::remove_all(dir);
  if (our_files != seven_files || our_bytes != seven_bytes) {
    std::fprintf(stderr, "bench_zip_unpack: outputs differ (%zu files, %ju bytes vs %zu, %ju)\n",
                 our_files, our_bytes, seven_files, seven_bytes);
    return 1;
  }
  std::printf("bench_zip_unpack: %zu files, %.1f MiB, Zstandard and Deflate, best of %d, %u cores\n",
              our_files, static_cast<double>(our_bytes) / (1 << 20), runs, cores);
  std::printf("extract_all, 1 thread     %9.1f ms\n", ours_1 * 1000);
  std::printf("extract_all, 4 threads    %9.1f ms\n", ours_4 * 1000);
  std::printf("extract_all, %2u threads   %9.1f ms\n", cores, ours_all * 1000);
  std::printf("7z x -mmt=1               %9.1f ms\n", seven_1 * 1000);
  std::printf("7z x                      %9.1f ms\n", seven_all * 1000);
  // A ratio below 1 means extract_all was faster than 7z on one thread.
  std::printf("ratio 1 thread / 7z -mmt=1   %.2f  (aim: at most 0.4)\n", ours_1 / seven_1);
  std::printf("speed-up 4 threads / 1       %.2f  (aim: at least 2)\n", ours_1 / ours_4);
  std::printf("speed-up %u threads / 1      %.2f  (aim: at least 5 on 8 cores)\n", cores, ours_1 / ours_all);
  return 0;
}
