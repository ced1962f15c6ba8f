// The release feed's setup program on Windows from the check to its start: the test child stands in
// for it, comes over HTTPS under a name with blanks, "&" and a non-ASCII letter, is verified, kept in
// its version folder (also over an earlier copy that still runs) and started by the system's start
// without arguments before the program exits.
#include "flow_fixture.hpp"

#include <start_program.hpp>
#include <vk/json.hpp>
#include <vk/win_probe.hpp>
#include <vk/win32_handle.hpp>
#include <vk/win32_text.hpp>

#include <windows.h>

#include <string_view>
#include <vector>

namespace vorkel::updater::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(UpdaterFlow, TheFeedsSetupProgramIsStartedWithoutArguments) {
  const std::string program = vk::testing::read_file(vk::testing::win_probe());
  ASSERT_FALSE(program.empty());
  const std::string asset = "Vorkel Setup 1.1.0 caf\xc3\xa9 & co-setup.exe";
  const fs::path folder = temp / "vorkel-updates" / "1.1.0";
  const fs::path kept = folder / *vk::text::widen(asset);
  vk::json::Value release = {{"tag_name", "v1.1.0"}, {"prerelease", false}, {"draft", false},
                             {"assets", {{{"name", asset},
                                          {"browser_download_url", server.url("/assets/setup")},
                                          {"size", program.size()}}}}};
  server.route("/repos/vorkel/desk/releases/latest", Reply{.body = vk::json::dump_compact(release)});
  server.route("/assets/setup", Reply{.body = program});
  server.route("/assets/setup.sig", Reply{.body = signer.sign(program)});

  struct Case {
    std::string what;
    bool earlier_runs;  // the copy an earlier download kept is open as a running program
  };
  const std::vector<Case> cases = {
      {"first download", false},
      {"again over the kept one", false},
      {"again while the kept one runs", true},
  };
  for (const auto& c : cases) {
    const bool earlier_runs = c.earlier_runs;
    auto env = make_env();
    env->start_program = [this](const fs::path& p) {
      journal.add("start");
      return webshell::updater::start_program(p);
    };
    // A copy of the same setup program, open as the loader holds a running one.
    vk::win32::Handle earlier;
    if (earlier_runs) {
      ASSERT_TRUE(fs::exists(kept)) << c.what;
      earlier = vk::win32::Handle(::CreateFileW(kept.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(earlier);
    }
    const fs::path report = temp / ("report-" + std::to_string(&c - cases.data()) + ".json");
    ::SetEnvironmentVariableW(L"PROBE_REPORT", report.c_str());
    auto state = make_state(env);
    journal.clear();
    for (const char* step : {"check", "download", "install"}) {
      auto answer = vk::runtime::block_on(updates_open(state));
      ASSERT_TRUE(answer.ok()) << c.what << ", " << step << ": " << answer.error();
    }
    const auto phases = journal.phases();
    ASSERT_TRUE(phases.back().starts_with(R"({"phase":"installing","version":"1.1.0")")) << c.what << ": " << phases.back();
    const auto lines = journal.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"shutdown", "start", "approve", "exit 0"}))
        << c.what;
    const nlohmann::json got = vk::testing::await_report(report, std::chrono::seconds(30));
    ::SetEnvironmentVariableW(L"PROBE_REPORT", nullptr);
    ASSERT_FALSE(got.is_null()) << c.what;
    EXPECT_EQ(got["program"], vk::text::narrow(fs::absolute(kept).native())) << c.what;
    EXPECT_EQ(got["args"], nlohmann::json::array()) << c.what;
    EXPECT_TRUE(vk::testing::read_file(kept) == program) << c.what;
    EXPECT_FALSE(fs::exists(folder / *vk::text::widen(asset + ".part"))) << c.what;
  }
}

// For each handle of this process to a file whose path ends with `suffix`: whether children inherit it.
std::vector<bool> inherited_handles_to(std::wstring_view suffix) {
  std::vector<bool> out;
  for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
    const auto h = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!::GetHandleInformation(h, &flags) || ::GetFileType(h) != FILE_TYPE_DISK) continue;
    wchar_t name[1024];
    const DWORD n = ::GetFinalPathNameByHandleW(h, name, 1024, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= 1024 || !std::wstring_view(name, n).ends_with(suffix)) continue;
    out.push_back((flags & HANDLE_FLAG_INHERIT) != 0);
  }
  return out;
}

// A setup program started while a download is written would otherwise hold the partial file.
TEST_F(UpdaterFlow, NoChildInheritsThePartialDownload) {
  const std::string body(100000, 'x');
  publish("v1.1.0", "app-setup.exe", body);
  server.route(asset_path("app-setup.exe"), Reply{.body = body, .stall_after = 1000});
  auto env = make_env();
  env->timings.download_timeout = 60s;
  auto state = make_state(env);
  run(run_update_check(state, true));
  journal.clear();
  vk::runtime::spawn(update_download(state));
  ASSERT_TRUE(journal.wait_for("event zyr://updates-presentation {\"phase\":\"downloading\"", 2));
  EXPECT_EQ(inherited_handles_to(L"app-setup.exe.part"), std::vector<bool>{false});
  (void)updates_cancel(*state);
  EXPECT_TRUE(journal.wait_for("event zyr://updates-presentation {\"phase\":\"available\""));
}

}  // namespace
}  // namespace vorkel::updater::testing
