// For tests that start the Windows test child (win_probe): where it is, and copies of it in folders
// with awkward names.
#pragma once

#include <nlohmann/json.hpp>
#include <vk/testing/steps.hpp>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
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

// A copy of the probe at `relative` inside `dir` (folders made as needed).
inline std::filesystem::path copy_probe(const ScratchDir& dir, const std::filesystem::path& relative) {
  const auto to = dir.path() / relative;
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(win_probe(), to, std::filesystem::copy_options::overwrite_existing);
  return to;
}

// Folder and file names that a quoting or shell mistake would break: blanks, an apostrophe, shell
// characters, a percent sign, non-ASCII letters (no file name on Windows holds a quotation mark).
inline const std::wstring kAwkwardFolder = L"Vorkel Updates 'beta' & co %PATH% caf\u00e9 \u66f4\u65b0";

}  // namespace vk::testing
