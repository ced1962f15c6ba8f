// A downloaded setup program started from awkward folders and names: it gets no argument but its own
// path, our environment and folder, and nothing reaches it through a shell (no expansion of "%PATH%",
// "&" or "^"). The test child writes what it was given into the file named by PROBE_REPORT.
#include "start_program.hpp"
#include "windows/start_program_win.hpp"

#include <vk/win_probe.hpp>
#include <vk/win32_text.hpp>

#include <gtest/gtest.h>

#include <shellapi.h>
#include <windows.h>
#include <objbase.h>

#include <chrono>

namespace webshell::updater {
namespace {

using nlohmann::json;
using vk::testing::await_report;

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
    const auto program = vk::testing::copy_probe(dir, cases[i]);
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

// What the fake start calls were given and answer; plain globals, as the calls are function pointers.
struct Fake {
  DWORD create_answer = 0;
  DWORD elevate_answer = 0;
  int creates = 0;
  int elevations = 0;
  std::wstring file, directory, verb;
  bool parameters = false;
  ULONG mask = 0;
  HRESULT apartment = E_FAIL;  // CoGetApartmentType's answer during the elevated start
  APTTYPE apartment_type = APTTYPE_CURRENT;
};
Fake fake;

vk::Result<DWORD> fake_create(const std::wstring&) {
  ++fake.creates;
  return fake.create_answer;
}

DWORD fake_elevate(SHELLEXECUTEINFOW& info) {
  ++fake.elevations;
  fake.file = info.lpFile ? info.lpFile : L"";
  fake.directory = info.lpDirectory ? info.lpDirectory : L"";
  fake.verb = info.lpVerb ? info.lpVerb : L"";
  fake.parameters = info.lpParameters != nullptr;
  fake.mask = info.fMask;
  APTTYPEQUALIFIER qualifier{};
  fake.apartment = ::CoGetApartmentType(&fake.apartment_type, &qualifier);
  return fake.elevate_answer;
}

TEST(StartProgram, OnlyAProgramThatNeedsElevationGoesThroughTheElevationPrompt) {
  struct Case {
    DWORD create, elevate;
    int elevations;
    DWORD reported;  // 0: started
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {ERROR_FILE_NOT_FOUND, 0, 0, ERROR_FILE_NOT_FOUND},
      {ERROR_ACCESS_DENIED, 0, 0, ERROR_ACCESS_DENIED},
      {win::elevation_required, 0, 1, 0},
      {win::elevation_required, ERROR_CANCELLED, 1, ERROR_CANCELLED},  // the user refused the prompt
  };
  const std::filesystem::path program = std::filesystem::path(vk::testing::kAwkwardFolder) / L"100% ^setup! %PATH%.exe";
  for (const Case& c : cases) {
    fake = Fake{};
    fake.create_answer = c.create;
    fake.elevate_answer = c.elevate;
    auto started = win::start_program_with(program, {fake_create, fake_elevate});
    EXPECT_EQ(fake.creates, 1);
    ASSERT_EQ(fake.elevations, c.elevations) << c.create;
    if (c.reported == 0) {
      EXPECT_TRUE(started) << started.error();
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), vk::text::system_error_text(c.reported));
    }
    if (c.elevations == 0) continue;
    EXPECT_EQ(fake.verb, L"runas");
    EXPECT_EQ(fake.file, program.native());
    EXPECT_FALSE(fake.parameters);
    EXPECT_EQ(vk::text::narrow(fake.directory), cwd());
    // No environment expansion, no class lookup, no dialog of the shell's own.
    EXPECT_EQ(fake.mask & (SEE_MASK_DOENVSUBST | SEE_MASK_CLASSNAME), 0u);
    EXPECT_NE(fake.mask & SEE_MASK_FLAG_NO_UI, 0u);
    // COM is set up for the shell's start, on a single-threaded apartment, and gone again after it.
    EXPECT_EQ(fake.apartment, S_OK);
    EXPECT_TRUE(fake.apartment_type == APTTYPE_STA || fake.apartment_type == APTTYPE_MAINSTA) << fake.apartment_type;
    APTTYPE after{};
    APTTYPEQUALIFIER qualifier{};
    EXPECT_EQ(::CoGetApartmentType(&after, &qualifier), CO_E_NOTINITIALIZED);
  }
}

vk::Result<DWORD> needs_elevation(const std::wstring&) { return DWORD{win::elevation_required}; }

// Wine shows no prompt, but the real elevated call still has to start the same file the same way.
TEST(StartProgram, TheElevatedStartRunsTheSameFileWithoutArguments) {
  vk::testing::ScratchDir dir;
  const auto program = vk::testing::copy_probe(dir, L"Vorkel Setup 1.0.9 (x64) 'beta' & co ^!.exe");
  const auto report = dir.path() / "report-elevated.json";
  ::SetEnvironmentVariableW(L"PROBE_REPORT", report.c_str());
  auto started = win::start_program_with(program, {needs_elevation, win::system_calls().elevate});
  ASSERT_TRUE(started) << started.error();
  const json got = await_report(report, std::chrono::seconds(30));
  ::SetEnvironmentVariableW(L"PROBE_REPORT", nullptr);
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["program"], vk::text::narrow(program.native()));
  EXPECT_EQ(got["args"], json::array());
  EXPECT_EQ(got["cwd"], cwd());
}

}  // namespace
}  // namespace webshell::updater
