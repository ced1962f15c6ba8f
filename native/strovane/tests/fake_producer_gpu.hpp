// A scripted stand-in for the Windows producer's GPU (windows/producer_gpu.hpp). A FakeDevice is
// what a test passes as the producer's device: it holds the results the calls answer with, and
// one log in which every call, every object given back and every packet sent shows up in order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zyr_strovane::test {

struct FakeDevice {
  std::string adapter = "0:1f2e3";
  // HRESULT of each call; 0 is S_OK.
  int32_t create_texture = 0;
  int32_t keyed_mutex = 0;
  int32_t share = 0;
  int32_t acquire_sync = 0;
  int32_t release_sync = 0;

  // "open device", "create texture 16x8 -> t1", "keyed mutex t1 -> m1", "share t1 -> h1",
  // "acquire m1 250", "update t1 stride 64", "release m1", "flush", "close h1", "release m1",
  // "release t1", "close device"; packets as "send FRAME" and so on.
  std::vector<std::string> log;
  // The pixels the last update read.
  const uint8_t* updated = nullptr;
  // Device references and objects not given back yet.
  int held = 0;
  // Texture n has keyed mutex mn and shared handle hn, whose value is handle_value(n) unless
  // make_handle gives one (a real handle, for a transport that passes it on), which
  // close_handle then takes back.
  int textures = 0;
  static uintptr_t handle_value(int n) { return 0x1000 + 4 * static_cast<uintptr_t>(n); }
  uintptr_t (*make_handle)(int n) = nullptr;
  void (*close_handle)(uintptr_t value) = nullptr;

  // Runs when the producer opens the device, which it does between its connection and its HELLO.
  std::function<void()> opening;

  // The device the producer makes for itself when given none; null: no hardware device.
  static FakeDevice* system_default;
};

}  // namespace zyr_strovane::test
