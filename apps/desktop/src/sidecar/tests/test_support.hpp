// Temporary folders and small file helpers for the sidecar tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace vorkel::sidecar::testing {

namespace fs = std::filesystem;

// Owns a randomly named folder under the system temp directory for its whole lifetime. Copying is
// deleted, so only one object ever removes the folder.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // The name joins two random_device draws as decimal text. For example, 12 and 345 give
    // "sidecar-test-12345".
    path_ = fs::temp_directory_path() / ("sidecar-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

inline void write(const fs::path& p, const std::string& text) {
  // Missing parent folders are created first, so a nested file needs one call. Binary mode writes
  // "\n" unchanged, and trunc drops earlier content.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The extra parentheses keep the declaration from parsing as a function.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace vorkel::sidecar::testing
