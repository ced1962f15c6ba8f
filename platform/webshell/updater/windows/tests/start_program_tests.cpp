// A downloaded setup program started from awkward folders and names: it gets no argument but its own
// path, our environment and folder, and nothing reaches it through a shell (no expansion of "%PATH%",
// "&" or "^"). The test child writes what it was given into the file named by PROBE_REPORT.
#include "start_program.hpp"

#include <vk/win_probe.hpp>
#include <vk/win32_text.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace webshell::updater {
namespace {

using nlohmann::json;

// The report, once the probe has renamed it into place; null when none came within `limit`.
json await_report(const std::filesystem::path& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(path, std::ios::binary);
  return json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

std::string cwd() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, buffer);
  return vk::text::narrow(std::wstring(buffer, n));
}

TEST(StartProgram, StartsTheSetupProgramWithoutArgumentsFromAwkwardPaths) {
  const std::vector<std::filesystem::path> cases = {
      std::filesystem::path(vk::testing::kAwkwardFolder) / L"setup.exe",
      L"Vorkel Setup 1.0.9 (x64) 'beta' & co.exe",
      L"\u66f4\u65b0 caf\u00e9 \u0416.exe",
      L"100% ^setup! %PATH%.exe",
  };
  vk::testing::ScratchDir dir;
  ::SetEnvironmentVariableW(L"PROBE_ENV", L"inherited");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto program = dir.copy_probe(cases[i]);
    const auto report = dir.path() / ("report-" + std::to_string(i) + ".json");
    ::SetEnvironmentVariableW(L"PROBE_REPORT", report.c_str());
    auto started = start_program(program);
    ASSERT_TRUE(started) << started.error();
    const json got = await_report(report, std::chrono::seconds(30));
    ASSERT_FALSE(got.is_null()) << vk::text::narrow(program.native());
    EXPECT_EQ(got["program"], vk::text::narrow(program.native()));
    EXPECT_EQ(got["args"], json::array());
    EXPECT_EQ(got["cwd"], cwd());
    EXPECT_EQ(got["env"], "inherited");
  }
  ::SetEnvironmentVariableW(L"PROBE_REPORT", nullptr);
  ::SetEnvironmentVariableW(L"PROBE_ENV", nullptr);
}

TEST(StartProgram, AMissingProgramAnswersTheSystemsText) {
  vk::testing::ScratchDir dir;
  auto started = start_program(dir.path() / L"gone setup.exe");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), vk::text::system_error_text(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace webshell::updater
