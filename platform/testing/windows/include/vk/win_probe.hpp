// For tests that start the Windows test child (win_probe): where it is, and copies of it in folders
// with awkward names.
#pragma once

#include <nlohmann/json.hpp>
#include <vk/testing/steps.hpp>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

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

// A copy of the probe at `relative` inside `dir` (folders made as needed).
inline std::filesystem::path copy_probe(const ScratchDir& dir, const std::filesystem::path& relative) {
  const auto to = dir.path() / relative;
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(win_probe(), to, std::filesystem::copy_options::overwrite_existing);
  return to;
}

// The probe's report (PROBE_REPORT) once it has been renamed into place and reads whole; null when
// none came within `limit`. Under load wine was seen to show the renamed file's name while a read of
// it still came back empty, so such a read is tried again until the deadline.
inline nlohmann::json await_report(const std::filesystem::path& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::filesystem::exists(path)) {
      std::ifstream in(path, std::ios::binary);
      auto got = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                                       nullptr, false);
      if (got.is_object()) return got;
    }
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Folder and file names that a quoting or shell mistake would break: blanks, an apostrophe, shell
// characters, a percent sign, non-ASCII letters (no file name on Windows holds a quotation mark).
inline const std::wstring kAwkwardFolder = L"Vorkel Updates 'beta' & co %PATH% caf\u00e9 \u66f4\u65b0";

}  // namespace vk::testing
