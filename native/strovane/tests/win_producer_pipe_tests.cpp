// The Windows producer over the real named pipe, run under wine: its surfaces come from the fake
// GPU, whose shared handles are real events here, so a FRAME's handle travels through the pipe
// and the receiver's side duplicates it like a texture's.
#include <gtest/gtest.h>

#include <future>

#include "fake_producer_gpu.hpp"
#include "platform.hpp"
#include "producer.hpp"
#include "win_handle.hpp"
#include "win_system.hpp"

namespace zyr_strovane {
namespace {

using test::FakeDevice;

uintptr_t event_handle(int) { return reinterpret_cast<uintptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }
void close_event(uintptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

// The next packet on the receiver's side; kind 0 when none came within two seconds.
Received next(Channel& channel) {
  Received received;
  for (int i = 0; i < 100; ++i) {
    Receipt got = channel.receive(received, 20);
    if (got == Receipt::packet) return received;
    if (got == Receipt::closed) break;
  }
  received.packet.kind = 0;
  return received;
}

TEST(WinProducerPipe, HelloAllocateAndAFrameWithItsHandle) {
  Endpoint endpoint;
  endpoint.pid = process_id();
  endpoint.credential = token().value();
  endpoint.name = endpoint_name(token().value());
  std::unique_ptr<Listener> listener = listen(endpoint, 2000).value();
  std::string tx = "1|" + std::to_string(endpoint.pid) + "|" + endpoint.credential + "|" + endpoint.name;

  FakeDevice device;
  device.make_handle = event_handle;
  device.close_handle = close_event;
  char error[256] = {};
  auto connecting = std::async(std::launch::async, [&] {
    return zyr_strovane_connect_with_device(tx.c_str(), &device, error, sizeof error);
  });
  Candidate candidate;
  ASSERT_EQ(1, listener->accept(candidate, 5000));
  const Packet& hello = candidate.received.packet;
  EXPECT_EQ(HELLO, hello.kind);
  EXPECT_EQ(7u, hello.flags);
  EXPECT_EQ("0:1f2e3", packet_text(hello));
  EXPECT_EQ(endpoint.credential, std::string(hello.credential));
  Channel& receiver = *candidate.channel;
  receiver.bind_connection(5);
  Packet welcome;
  welcome.kind = WELCOME;
  welcome.stride = hello.flags & 7;
  welcome.flags = 2;
  welcome.bytes = 1 << 20;
  ASSERT_TRUE(receiver.send(welcome, 0));
  zyr_strovane_client* client = connecting.get();
  ASSERT_NE(nullptr, client) << error;

  EXPECT_EQ(nullptr, zyr_strovane_acquire(client, 8, 4));
  Received allocate = next(receiver);
  ASSERT_EQ(ALLOCATE, allocate.packet.kind);
  EXPECT_EQ(128u, allocate.packet.bytes);
  Packet grant;
  grant.kind = GRANT;
  grant.allocation_id = allocate.packet.allocation_id;
  ASSERT_TRUE(receiver.send(grant, 0));
  zyr_strovane_activity activity{};
  EXPECT_EQ(0, zyr_strovane_poll(client, 2000, &activity));
  zyr_strovane_surface* surface = zyr_strovane_acquire(client, 8, 4);
  ASSERT_NE(nullptr, surface);
  uint8_t pixels[4 * 32] = {};
  ASSERT_EQ(1, zyr_strovane_write_bgra(surface, pixels, 32));
  ASSERT_EQ(1, zyr_strovane_submit(client, surface, 3, "{}"));

  // The FRAME names the producer's handle; the receiver holds its own handle to the same object.
  Received frame = next(receiver);
  ASSERT_EQ(FRAME, frame.packet.kind);
  HANDLE sent = zyr_strovane_surface_shared_handle(surface);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(sent), frame.packet.resource);
  WinHandle held(reinterpret_cast<HANDLE>(receive_resource(frame)));
  ASSERT_TRUE(held);
  EXPECT_NE(sent, held.get());
  EXPECT_TRUE(same_object(sent, held.get()));
  EXPECT_EQ(32u, frame.packet.stride);
  EXPECT_FALSE(receiver.foreign_handle);

  Packet release;
  release.kind = RELEASE;
  release.frame_id = 3;
  ASSERT_TRUE(receiver.send(release, 0));
  EXPECT_EQ(0, zyr_strovane_poll(client, 2000, &activity));
  {
    vk::MutexLock lock(client->mutex);
    EXPECT_EQ(SurfaceState::IDLE, surface->state(client->mutex));
  }

  zyr_strovane_close(client);
  EXPECT_EQ(CLOSE, next(receiver).packet.kind);
  EXPECT_EQ(0, device.held);
}

}  // namespace
}  // namespace zyr_strovane
