// The Windows layer's random token and handle comparison, run under wine.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform.hpp"
#include "win_handle.hpp"
#include "win_system.hpp"

namespace zyr_strovane {
namespace {

LONG counting(PUCHAR bytes, ULONG count) {
  for (ULONG i = 0; i < count; ++i) bytes[i] = static_cast<UCHAR>(i * 8 + 7);
  return 0;
}
LONG failing(PUCHAR, ULONG) { return static_cast<LONG>(0xC0000001); }  // STATUS_UNSUCCESSFUL

TEST(WinToken, HexOfTheSourceAndItsFailureText) {
  std::string text = token_from(counting).value();
  ASSERT_EQ(64u, text.size());
  EXPECT_EQ("070f171f272f373f", text.substr(0, 16));  // high nibble first
  EXPECT_EQ("f7ff", text.substr(60));
  vk::Result<std::string> failed = token_from(failing);
  ASSERT_FALSE(failed.ok()) << "a failing source makes no token";
  EXPECT_EQ("Cannot generate render authentication secret", failed.error());
  EXPECT_EQ(vk::ErrorKind::os, failed.error_kind());
  EXPECT_EQ(static_cast<int>(0xC0000001), failed.failure().code);
  EXPECT_NE(token().value(), token().value());  // the system's own generator
}

BOOL WINAPI always_same(HANDLE, HANDLE) { return TRUE; }

TEST(WinHandles, SameObjectWithTheSystemCallAndWithout) {
  WinHandle event = manual_event();
  WinHandle other = manual_event();
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event.get(), GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  WinHandle duplicate(copy);
  ASSERT_NE(event.get(), duplicate.get());

  CompareObjectHandlesCall system = compare_object_handles();
  ASSERT_NE(nullptr, system) << "the system offers CompareObjectHandles";
  EXPECT_EQ(system, compare_object_handles());  // looked up once
  EXPECT_TRUE(same_object(event.get(), duplicate.get()));
  EXPECT_FALSE(same_object(event.get(), other.get()));

  // Where the system lacks the call, no handle is taken for another, not even the very same one.
  EXPECT_FALSE(same_object(event.get(), duplicate.get(), nullptr));
  EXPECT_FALSE(same_object(event.get(), event.get(), nullptr));
  // A missing handle is never the same object, whatever the call would say.
  EXPECT_FALSE(same_object(nullptr, event.get(), always_same));
  EXPECT_FALSE(same_object(event.get(), nullptr, always_same));
}

}  // namespace
}  // namespace zyr_strovane
