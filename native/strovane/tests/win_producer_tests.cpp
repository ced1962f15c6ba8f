// The producer's Windows surfaces (windows/producer_surface.cpp) against a fake GPU: the HELLO's
// flags and adapter, the sizes asked for and reported, the keyed-mutex upload and its failures,
// what a FRAME carries and the order in which textures, keyed mutexes and handles go back. The
// client talks to a recording channel, so every packet it sends lands in the same log as the GPU
// calls.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

#include "fake_producer_gpu.hpp"
#include "producer.hpp"

namespace zyr_strovane {
namespace {

using test::FakeDevice;
using Log = std::vector<std::string>;

SurfaceState state_of(zyr_strovane_surface* surface) {
  vk::MutexLock lock(surface->client->mutex);
  return surface->state(surface->client->mutex);
}

constexpr int32_t wait_timeout = 0x102;
constexpr int32_t wait_abandoned = 0x80;
constexpr int32_t e_fail = static_cast<int32_t>(0x80004005);
constexpr int32_t e_outofmemory = static_cast<int32_t>(0x8007000E);

const char* kind_name(uint32_t kind) {
  switch (kind) {
    case ALLOCATE: return "ALLOCATE";
    case FRAME: return "FRAME";
    case RETIRE: return "RETIRE";
    case CLOSE: return "CLOSE";
    default: return "other";
  }
}

// Sends go to the device's log and to `sent`; receives come from `incoming`.
class RecordingChannel final : public Channel {
 public:
  explicit RecordingChannel(FakeDevice& device) : device(device) {}
  void interrupt() override { interrupted = true; }
  uint32_t peer_pid() const override { return 1; }
  Receipt receive_packet(Received& received, uint32_t) override {
    if (interrupted) return Receipt::closed;
    if (incoming.empty()) return Receipt::none;
    received.packet = incoming.front();
    incoming.pop_front();
    return Receipt::packet;
  }
  bool send_packet(const Packet& packet, uintptr_t resource) override {
    if (interrupted) return false;
    device.log.push_back(std::string("send ") + kind_name(packet.kind));
    sent.push_back({packet, resource});
    return true;
  }

  struct Sent {
    Packet packet;
    uintptr_t resource;
  };
  FakeDevice& device;
  std::deque<Packet> incoming;
  std::vector<Sent> sent;
  bool interrupted = false;
};

// A welcomed client on the fake device, built the way a connect leaves it.
struct Producer {
  explicit Producer(uint32_t max_frames = 4, uint64_t budget = 1 << 20) {
    auto recording = std::make_unique<RecordingChannel>(device);
    channel = recording.get();
    client = new zyr_strovane_client;
    client->channel = std::move(recording);
    client->inbox = std::make_unique<Received>();
    client->max_frames = max_frames;
    client->view_budget = budget;
    Packet hello;
    EXPECT_TRUE(producer_hello(*client, &device, hello).ok());
    device.log.clear();
  }
  ~Producer() { zyr_strovane_close(client); }

  const RecordingChannel::Sent& last_sent() const { return channel->sent.back(); }

  int poll() {
    zyr_strovane_activity activity{};
    int result = zyr_strovane_poll(client, 0, &activity);
    last_text = activity.text;
    return result;
  }

  void grant(uint64_t allocation_id) {
    Packet grant;
    grant.kind = GRANT;
    grant.allocation_id = allocation_id;
    channel->incoming.push_back(grant);
    EXPECT_EQ(0, poll());
  }

  // acquire -> ALLOCATE -> GRANT -> acquire, which makes the texture.
  zyr_strovane_surface* granted(uint32_t width, uint32_t height) {
    EXPECT_EQ(nullptr, zyr_strovane_acquire(client, width, height));
    EXPECT_EQ(ALLOCATE, last_sent().packet.kind);
    grant(last_sent().packet.allocation_id);
    return zyr_strovane_acquire(client, width, height);
  }

  FakeDevice device;
  RecordingChannel* channel = nullptr;
  zyr_strovane_client* client = nullptr;
  std::string last_text;
};

TEST(WinProducerHello, FlagsSevenAndTheDevicesAdapter) {
  FakeDevice system;
  system.adapter = "1:abcdef01";
  struct Case {
    const char* name;
    bool given;           // the caller's device, else the one the producer makes
    std::string adapter;  // of the device
    const char* text;     // in the HELLO
  };
  const Case cases[] = {
      {"caller's device", true, "0:1f2e3", "0:1f2e3"},
      {"own device", false, "1:abcdef01", "1:abcdef01"},
      {"adapter unknown", true, "", ""},
      {"adapter text too long for the packet", true, std::string(16384, 'a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice caller;
    caller.adapter = c.adapter;
    FakeDevice::system_default = &system;
    FakeDevice& used = c.given ? caller : system;
    {
      zyr_strovane_client client;
      Packet hello;
      EXPECT_TRUE(producer_hello(client, c.given ? &caller : nullptr, hello).ok());
      EXPECT_EQ(7u, hello.flags);
      EXPECT_EQ(c.text, packet_text(hello));
      EXPECT_EQ(&used, zyr_strovane_device(&client));
      EXPECT_EQ(1, used.held);
    }
    // A client that goes (a failed handshake, say) gives its device back.
    EXPECT_EQ((Log{"open device", "close device"}), used.log);
    EXPECT_EQ(0, used.held);
    system.log.clear();
  }

  FakeDevice::system_default = nullptr;  // no hardware device to be had
  zyr_strovane_client client;
  Packet hello;
  vk::Result<void> said = producer_hello(client, nullptr, hello);
  ASSERT_FALSE(said.ok()) << "no device, no HELLO";
  EXPECT_EQ("D3D11 hardware device unavailable", said.error());
  EXPECT_EQ(nullptr, zyr_strovane_device(&client));
  EXPECT_EQ(0u, hello.flags);
}

TEST(WinProducerSurfaces, SizesTextureAndWhatAFrameCarries) {
  Producer p;
  // Rows are never padded: ALLOCATE asks for width * height * 4 bytes exactly.
  EXPECT_EQ(nullptr, zyr_strovane_acquire(p.client, 10, 3));
  EXPECT_EQ(120u, p.last_sent().packet.bytes);
  EXPECT_EQ(Log{"send ALLOCATE"}, p.device.log);
  p.grant(1);
  zyr_strovane_surface* surface = zyr_strovane_acquire(p.client, 10, 3);
  ASSERT_NE(nullptr, surface);
  EXPECT_EQ((Log{"send ALLOCATE", "create texture 10x3 -> t1", "keyed mutex t1 -> m1", "share t1 -> h1"}),
            p.device.log);
  EXPECT_EQ(40u, surface->stride);
  EXPECT_EQ(120u, surface->bytes);
  void* handle = zyr_strovane_surface_shared_handle(surface);
  EXPECT_EQ(reinterpret_cast<void*>(FakeDevice::handle_value(1)), handle);
  EXPECT_NE(nullptr, zyr_strovane_surface_native(surface));
  EXPECT_NE(nullptr, zyr_strovane_surface_keyed_mutex(surface));
  EXPECT_NE(zyr_strovane_surface_native(surface), zyr_strovane_surface_keyed_mutex(surface));

  // The FRAME names the shared handle, for the transport to pass on; rows of width * 4.
  ASSERT_EQ(1, zyr_strovane_submit(p.client, surface, 9, "m"));
  const auto& frame = p.last_sent();
  EXPECT_EQ(FRAME, frame.packet.kind);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(handle), frame.resource);
  EXPECT_EQ(40u, frame.packet.stride);
  EXPECT_EQ(10u, frame.packet.width);
  EXPECT_EQ(3u, frame.packet.height);

  // A released surface comes back with its texture; nothing is made again.
  Packet release;
  release.kind = RELEASE;
  release.frame_id = 9;
  p.channel->incoming.push_back(release);
  EXPECT_EQ(0, p.poll());
  size_t calls = p.device.log.size();
  EXPECT_EQ(surface, zyr_strovane_acquire(p.client, 10, 3));
  EXPECT_EQ(calls, p.device.log.size());
  EXPECT_EQ(handle, zyr_strovane_surface_shared_handle(surface));
}

TEST(WinProducerSurfaces, CreationFailuresKeepTheGrantAndGiveBackWhatWasMade) {
  struct Case {
    int32_t FakeDevice::*step;
    const char* text;
    Log made;  // the calls up to the failure and the objects given back
  };
  const Case cases[] = {
      {&FakeDevice::create_texture, "D3D11 shared texture allocation failed", {"create texture 4x4 failed"}},
      {&FakeDevice::keyed_mutex, "DXGI producer keyed mutex unavailable",
       {"create texture 4x4 -> t1", "keyed mutex t1 failed", "release t1"}},
      {&FakeDevice::share, "DXGI shared handle creation failed",
       {"create texture 4x4 -> t1", "keyed mutex t1 -> m1", "share t1 failed", "release m1", "release t1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Producer p;
    EXPECT_EQ(nullptr, zyr_strovane_acquire(p.client, 4, 4));
    p.grant(1);
    p.device.log.clear();
    p.device.*c.step = e_outofmemory;
    EXPECT_EQ(nullptr, zyr_strovane_acquire(p.client, 4, 4));
    EXPECT_EQ(c.made, p.device.log);
    EXPECT_EQ(1, p.device.held);  // the device only
    {
      vk::MutexLock lock(p.client->mutex);
      ASSERT_EQ(1u, p.client->surfaces.size());
      EXPECT_EQ(SurfaceState::GRANTED, p.client->surfaces[0]->state(p.client->mutex));
    }

    // The granted allocation is still there for a later attempt; no second ALLOCATE.
    p.device.*c.step = 0;
    zyr_strovane_surface* surface = zyr_strovane_acquire(p.client, 4, 4);
    ASSERT_NE(nullptr, surface);
    EXPECT_EQ(SurfaceState::ACQUIRED, state_of(surface));
    EXPECT_EQ(1u, p.channel->sent.size());
    // The failure stays the client's error.
    EXPECT_EQ(-1, p.poll());
    EXPECT_EQ(c.text, p.last_text);
  }
}

TEST(WinProducerWrite, KeyedMutexAroundTheUploadThenFlush) {
  Producer p;
  zyr_strovane_surface* surface = p.granted(16, 2);
  ASSERT_NE(nullptr, surface);
  std::vector<uint8_t> pixels(2 * 80);
  p.device.log.clear();
  EXPECT_EQ(1, zyr_strovane_write_bgra_with_timeout(surface, pixels.data(), 80, 250));
  EXPECT_EQ((Log{"acquire m1 250", "update t1 stride 80", "release m1", "flush"}), p.device.log);
  EXPECT_EQ(pixels.data(), p.device.updated);

  // The form without a time-out still has one: a stuck consumer cannot hold the client forever.
  p.device.log.clear();
  EXPECT_EQ(1, zyr_strovane_write_bgra(surface, pixels.data(), 64));
  ASSERT_EQ(4u, p.device.log.size());
  uint32_t wait = std::stoul(p.device.log[0].substr(std::strlen("acquire m1 ")));
  EXPECT_GT(wait, 0u);
  EXPECT_LT(wait, 0xFFFFFFFFu);
  EXPECT_EQ(0, p.poll());  // nothing recorded

  // Refused before the GPU is asked: short rows, no time, a surface not in the caller's hands.
  p.device.log.clear();
  EXPECT_EQ(0, zyr_strovane_write_bgra(surface, pixels.data(), 63));
  EXPECT_EQ(0, zyr_strovane_write_bgra_with_timeout(surface, pixels.data(), 64, 0));
  zyr_strovane_discard(p.client, surface);
  EXPECT_EQ(0, zyr_strovane_write_bgra(surface, pixels.data(), 64));
  EXPECT_EQ(Log{}, p.device.log);
  EXPECT_EQ(0, p.poll());
}

TEST(WinProducerWrite, KeyedMutexFailures) {
  struct Case {
    const char* name;
    int32_t acquire;
    int32_t release;
    Log calls;
    const char* text;
  };
  const char* acquire_text = "Producer write keyed mutex acquisition failed or timed out";
  const Case cases[] = {
      {"time-out", wait_timeout, 0, {"acquire m1 5"}, acquire_text},
      {"abandoned by its holder", wait_abandoned, 0, {"acquire m1 5"}, acquire_text},
      {"acquire failed", e_fail, 0, {"acquire m1 5"}, acquire_text},
      {"release failed", 0, e_fail, {"acquire m1 5", "update t1 stride 16", "release m1 failed", "flush"},
       "Producer write keyed mutex release failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Producer p;
    zyr_strovane_surface* surface = p.granted(4, 1);
    ASSERT_NE(nullptr, surface);
    p.device.log.clear();
    p.device.acquire_sync = c.acquire;
    p.device.release_sync = c.release;
    uint8_t pixels[16] = {};
    EXPECT_EQ(0, zyr_strovane_write_bgra_with_timeout(surface, pixels, 16, 5));
    EXPECT_EQ(c.calls, p.device.log);
    EXPECT_EQ(SurfaceState::ACQUIRED, state_of(surface));
    EXPECT_EQ(-1, p.poll());
    EXPECT_EQ(c.text, p.last_text);
  }
}

TEST(WinProducerDestroy, HandleThenKeyedMutexThenTexture) {
  Producer p(8);
  zyr_strovane_surface* idle = p.granted(1, 1);
  zyr_strovane_surface* flying = p.granted(2, 2);
  zyr_strovane_surface* kept = p.granted(3, 3);
  ASSERT_TRUE(idle && flying && kept);
  ASSERT_EQ(1, zyr_strovane_submit(p.client, flying, 1, ""));
  zyr_strovane_discard(p.client, idle);
  p.device.log.clear();

  // Trim retires the idle surface: its RETIRE, then its objects, the handle first.
  ASSERT_EQ(1, zyr_strovane_trim(p.client));
  EXPECT_EQ((Log{"send RETIRE", "close h1", "release m1", "release t1"}), p.device.log);

  // Close: CLOSE goes first, then the device, then every surface in order, in flight or not.
  p.device.log.clear();
  zyr_strovane_close(p.client);
  p.client = nullptr;
  EXPECT_EQ((Log{"send CLOSE", "close device", "close h2", "release m2", "release t2", "close h3", "release m3",
                 "release t3"}),
            p.device.log);
  EXPECT_EQ(0, p.device.held);
}

}  // namespace
}  // namespace zyr_strovane
