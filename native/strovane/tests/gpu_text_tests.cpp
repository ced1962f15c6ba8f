/*
 * Tests the text and checking helpers that the GPU code shares: adapter id formatting, HRESULT
 * error messages, whether a texture's shape fits a frame, the keyed mutex wait in milliseconds,
 * and how wait_relay ends a relay step. Each test runs a table of cases against one helper.
 */
#include "gpu_text.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zyr_strovane {
namespace {

TEST(GpuText, AdapterIds) {
  struct Case {
    int32_t high;
    uint32_t low;
    const char* text;
  };
  // The high part prints as its 32-bit pattern, so -1 shows as ffffffff; both parts are lowercase
  // hex with no leading zeros.
  const Case cases[] = {
      {0, 0x1F2E3, "0:1f2e3"},
      {0, 0, "0:0"},
      {1, 0xABCDEF01, "1:abcdef01"},
      {-1, 0xFFFFFFFF, "ffffffff:ffffffff"},  // the high part is signed in the LUID
      {0x7FFFFFFF, 0x10, "7fffffff:10"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_adapter_id(c.high, c.low), c.text);
}

TEST(GpuText, HresultAndAdapterErrors) {
  std::string error;
  // Each helper returns false and writes the message with the HRESULT in lowercase hex after it.
  EXPECT_FALSE(hresult_error(error, "Cannot signal GPU completion", static_cast<int32_t>(0x887A0005)));
  EXPECT_EQ(error, "Cannot signal GPU completion HRESULT=0x887a0005");
  EXPECT_FALSE(hresult_error(error, "Producer keyed mutex acquisition timed out", 0x102));
  EXPECT_EQ(error, "Producer keyed mutex acquisition timed out HRESULT=0x102");
  EXPECT_FALSE(adapter_error("0:1f2e3", error, "Shared texture adapter is unavailable", static_cast<int32_t>(0x887A0002)));
  EXPECT_EQ(error, "Shared texture adapter is unavailable HRESULT=0x887a0002 adapter=0:1f2e3");
  // An empty adapter leaves the adapter part out.
  EXPECT_FALSE(adapter_error("", error, "Cannot identify shared texture adapter", static_cast<int32_t>(0x80070057)));
  EXPECT_EQ(error, "Cannot identify shared texture adapter HRESULT=0x80070057");
}

TEST(GpuText, TextureRequirements) {
  // The matching shape is 64x32 BGRA with one mip level, one array slice and one sample, shared by
  // NT handle with a keyed mutex; its tight stride is 64 * 4 = 256.
  const TextureShape good{64, 32, dxgi_format_b8g8r8a8_unorm, 1, 1, 1, misc_shared_nt_handle | misc_shared_keyed_mutex};
  EXPECT_TRUE(texture_fits_frame(good, 64, 32, 256));
  struct Case {
    const char* what;
    void (*change)(TextureShape&, uint32_t& stride);
  };
  const Case refused[] = {
      {"other width", [](TextureShape& s, uint32_t&) { s.width = 65; }},
      {"other height", [](TextureShape& s, uint32_t&) { s.height = 31; }},
      {"RGBA format", [](TextureShape& s, uint32_t&) { s.format = 28; }},
      {"two mip levels", [](TextureShape& s, uint32_t&) { s.mip_levels = 2; }},
      {"an array", [](TextureShape& s, uint32_t&) { s.array_size = 2; }},
      {"multisampled", [](TextureShape& s, uint32_t&) { s.sample_count = 4; }},
      {"no NT-handle sharing", [](TextureShape& s, uint32_t&) { s.misc_flags = misc_shared_keyed_mutex; }},
      {"padded rows", [](TextureShape&, uint32_t& stride) { stride += 4; }},
  };
  for (const Case& c : refused) {
    TextureShape shape = good;
    uint32_t stride = 256;
    // Each case changes a single field or the stride, so a refusal comes from that change alone.
    c.change(shape, stride);
    EXPECT_FALSE(texture_fits_frame(shape, 64, 32, stride)) << c.what;
  }
  // A stride whose width * 4 overflows 32 bits is no match for a wrapped width.
  TextureShape huge = good;
  // 0x40000001 * 4 is 0x100000004, which wraps to 4 in 32 bits, so a stride of 4 must not pass as
  // this width's row.
  huge.width = 0x40000001;
  EXPECT_FALSE(texture_fits_frame(huge, 0x40000001, 32, 4));
}

TEST(GpuText, KeyedMutexWaitRoundsDownAndIsNeverInfinite) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  EXPECT_EQ(keyed_mutex_wait_ms(now - 1ms, now), 0u);
  EXPECT_EQ(keyed_mutex_wait_ms(now, now), 0u);
  EXPECT_EQ(keyed_mutex_wait_ms(now + 999us, now), 0u);
  EXPECT_EQ(keyed_mutex_wait_ms(now + 1999us, now), 1u);
  // Sixty days is 5,184,000,000 ms, which is beyond 32 bits, so it is held at 0xFFFFFFFE, one
  // below the all-ones value.
  EXPECT_EQ(keyed_mutex_wait_ms(now + hours(24 * 60), now), 0xFFFFFFFEu);
}

TEST(GpuText, RelayStepsEndOnStopAndAtTheDeadline) {
  using namespace std::chrono;
  struct Case {
    bool stop;
    steady_clock::duration from_now;
    const char* error;  // nullptr: the step may go on
  };
  // A deadline equal to now already counts as timed out.
  const Case cases[] = {
      {false, hours(1), nullptr},
      {true, hours(1), "Native texture relay interrupted"},
      {false, -1ms, "Native texture relay timed out"},
      {false, 0ms, "Native texture relay timed out"},
      {true, -1ms, "Native texture relay interrupted"},  // a stop says more than a deadline
  };
  for (const Case& c : cases) {
    std::atomic<bool> stop{c.stop};
    vk::Result<void> go_on = wait_relay(stop, steady_clock::now() + c.from_now);
    EXPECT_EQ(c.error == nullptr, go_on.ok());
    if (!go_on.ok()) {
      EXPECT_EQ(c.error, go_on.error());
      // The error kind, not just the text, tells a stop apart from a timeout.
      EXPECT_EQ(c.stop ? vk::ErrorKind::stopped : vk::ErrorKind::timed_out, go_on.error_kind());
    }
  }
}

}  // namespace
}  // namespace zyr_strovane
