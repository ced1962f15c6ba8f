// 7z invocation and folder snapshots for the ZIP tests.
#pragma once

#include <vk/testing/steps.hpp>

#include <filesystem>
#include <map>
#include <string>

namespace vk::zip::test {

using TempDir = ::vk::testing::ScratchDir;

// 7z, the independent encoder, is a Linux program: the Windows build has none to start.
#ifdef _WIN32
inline constexpr const char* kNo7z = "no Windows build of 7z to start";
#else
inline constexpr const char* kNo7z = nullptr;
#endif

// Runs 7z with `args` inside `cwd`; true on success. Output goes to a log in `cwd`'s parent.
bool run_7z(const std::filesystem::path& cwd, const std::string& args);

// Text that compresses but not trivially, `size` bytes, different per seed.
std::string sample_text(std::size_t size, unsigned seed);

// Every path below `root` ("/"-separated) with its content, or "<dir>" for a folder.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace vk::zip::test
