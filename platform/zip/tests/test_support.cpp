/*
 * Test helpers: run 7z through the shell inside a folder, make seeded pseudo-source text, read a
 * whole folder tree into a map from relative path to content, and write a file after creating its
 * parent folders.
 */
#include "test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace vk::zip::test {

namespace fs = std::filesystem;

bool run_7z(const fs::path& cwd, const std::string& args) {
  // The folder is wrapped in single quotes, and all 7z output is discarded, so only the exit
  // status reaches the caller.
  const std::string cmd = "cd '" + cwd.string() + "' && 7z " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string sample_text(std::size_t size, unsigned seed) {
  static const char* const words[] = {"module", "exports", "function", "return", "const",
                                      "require", "value", "this", "null", "undefined",
                                      "=>", "{", "}", ";", "\n"};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size + 16);
  while (s.size() < size) {
    s += words[rng() % std::size(words)];
    s += ' ';
    // One draw in eight appends a number, so the text does not repeat trivially.
    if (rng() % 8 == 0) s += std::to_string(rng());
  }
  // The loop can overshoot by a word plus a number; resize trims the text to exactly `size` bytes.
  s.resize(size);
  return s;
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& it : fs::recursive_directory_iterator(root)) {
    // generic_string spells the path with "/", so the map keys are the same on every platform.
    const std::string rel = fs::relative(it.path(), root).generic_string();
    if (it.is_directory()) {
      out[rel] = "<dir>";
    } else {
      std::ifstream f(it.path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      out[rel] = ss.str();
    }
  }
  return out;
}

void write_text(const fs::path& path, const std::string& text) {
  // The parent folders are created first, so a nested path can be written in one call.
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f << text;
}

}  // namespace vk::zip::test
