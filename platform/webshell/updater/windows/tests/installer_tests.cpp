// The plug-in's installation on Windows: the verified update (the setup program itself, or a ZIP that
// holds it) is written into a private folder of the temporary folder, started there with no
// arguments, and the app is asked to exit with code 0. The test child stands in for the setup program.
#include "updater_plugin.hpp"

#include "zip_writer.hpp"

#include <vk/private_folder.hpp>
#include <vk/win32_handle.hpp>
#include <vk/win_probe.hpp>
#include <vk/win32_text.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <future>

namespace webshell::updater {
namespace {

using nlohmann::json;

// A file held open as the loader holds a running program: others may read it and move it away, not
// write it.
vk::win32::Handle hold_like_a_running_program(const std::filesystem::path& p) {
  return vk::win32::Handle(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

TEST(ProcessInstaller, StartsTheSetupProgramAndAsksTheAppToExit) {
  const std::string program = vk::testing::read_file(vk::testing::win_probe());
  ASSERT_FALSE(program.empty());
  vk::zip::testing::ZipWriter zip;
  zip.add({.name = "readme.txt", .data = "hi"});
  zip.add({.name = "bin/Vorkel Setup caf\xc3\xa9.exe", .data = program, .method = 8});
  const std::string archive = zip.finish();
  struct Case {
    std::string what;
    std::string bytes;
    bool earlier_still_running;  // an earlier setup program in the folder is still open
  };
  const std::vector<Case> cases = {
      {"bare", program, false},
      {"in an archive", archive, false},
      {"over an earlier one that still runs", program, true},
  };
  for (const auto& c : cases) {
    vk::testing::ScratchDir temp;
    vk::win32::Handle earlier;
    if (c.earlier_still_running) {
      ASSERT_TRUE(vk::text::make_private_folder(temp / "vorkel-update-install"));
      auto first = unpack_update(std::vector<std::uint8_t>(program.begin(), program.end()), temp / "vorkel-update-install");
      ASSERT_TRUE(first) << first.error();
      earlier = hold_like_a_running_program(*first);
      ASSERT_TRUE(earlier);
    }
    vk::runtime::start({2, 2});
    const auto report = temp / "report.json";
    ::SetEnvironmentVariableW(L"PROBE_REPORT", report.c_str());
    // "exit <code>", or the installation's error: it returns only when it failed.
    std::promise<std::string> outcome;
    std::atomic_flag told;
    auto tell = [&outcome, &told](std::string what) {
      if (!told.test_and_set()) outcome.set_value(std::move(what));
    };
    auto installer = process_installer(temp.path(), [&tell](int code) { tell("exit " + std::to_string(code)); });
    vk::runtime::spawn([](std::shared_ptr<Installer> i, std::vector<std::uint8_t> b,
                          std::function<void(std::string)> failed) -> vk::runtime::Task<void> {
      auto done = co_await i->install(std::move(b));
      failed(done ? "returned" : done.error());
    }(installer, std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()), tell));
    auto ended = outcome.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.what;
    EXPECT_EQ(ended.get(), "exit 0") << c.what;
    const json got = vk::testing::await_report(report, std::chrono::seconds(30));
    ::SetEnvironmentVariableW(L"PROBE_REPORT", nullptr);
    ASSERT_FALSE(got.is_null()) << c.what;
    EXPECT_EQ(got["args"], json::array()) << c.what;
    const std::filesystem::path started = std::filesystem::path(*vk::text::widen(got["program"].get<std::string>()));
    EXPECT_TRUE(vk::text::is_private_folder(started.parent_path())) << c.what;
    EXPECT_TRUE(vk::testing::read_file(started) == program) << c.what;
    vk::runtime::shutdown();
  }
}

}  // namespace
}  // namespace webshell::updater
