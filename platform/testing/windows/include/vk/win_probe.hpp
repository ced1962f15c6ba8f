// For tests that start the Windows test child (win_probe): where it is, and scratch folders with
// awkward names to copy it into.
#pragma once

#include <nlohmann/json.hpp>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace vk::testing {

// A program of the build named by the environment variable `variable` (set by the build; wine does
// not pass on names that begin with "VK_"). ctest hands over a Unix path; under wine the Unix root
// is drive Z:.
inline std::filesystem::path built_program(const char* variable) {
  const char* path = std::getenv(variable);
  if (path == nullptr) throw std::runtime_error(std::string(variable) + " is not set");
  std::string p = path;
  if (p.starts_with("/")) p = "Z:" + p;
  return std::filesystem::path(p).make_preferred();
}

inline std::filesystem::path win_probe() { return built_program("VORKEL_WIN_PROBE"); }

// A fresh folder under the temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("vk-win-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

  // A copy of the probe at `relative` (folders made as needed).
  std::filesystem::path copy_probe(const std::filesystem::path& relative) const {
    const auto to = path_ / relative;
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(win_probe(), to, std::filesystem::copy_options::overwrite_existing);
    return to;
  }

 private:
  std::filesystem::path path_;
};

// Folder and file names that a quoting or shell mistake would break: blanks, an apostrophe, shell
// characters, a percent sign, non-ASCII letters (no file name on Windows holds a quotation mark).
inline const std::wstring kAwkwardFolder = L"Vorkel Updates 'beta' & co %PATH% caf\u00e9 \u66f4\u65b0";

}  // namespace vk::testing
