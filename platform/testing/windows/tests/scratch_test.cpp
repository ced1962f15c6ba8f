// A scratch folder leaves nothing in the temporary folder: not what lies past MAX_PATH, not a file
// another process lets go of only a moment after the test is done with it.
#include <vk/testing/steps.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

bool gone(const fs::path& p) {
  return ::GetFileAttributesW((LR"(\\?\)" + p.native()).c_str()) == INVALID_FILE_ATTRIBUTES;
}

TEST(ScratchDir, LeavesNothingBehind) {
  fs::path where;
  std::thread letting_go;
  {
    vk::testing::ScratchDir dir;
    where = dir.path();
    std::wstring deep = LR"(\\?\)" + dir.path().native();
    for (int i = 0; i < 12; ++i) {
      deep += L"\\" + std::wstring(24, static_cast<wchar_t>(L'a' + i));
      ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr));
    }
    const HANDLE deep_file = ::CreateFileW((deep + L"\\deep.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(deep_file, INVALID_HANDLE_VALUE);
    ::CloseHandle(deep_file);
    // Held without sharing, let go just after the folder's end begins.
    const HANDLE held = ::CreateFileW((dir / "host.log").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    letting_go = std::thread([held] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ::CloseHandle(held);
    });
  }
  letting_go.join();
  EXPECT_TRUE(gone(where)) << where.string();
}

}  // namespace
