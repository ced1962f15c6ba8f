// The producer's connect over this platform's service, which drops its oldest connection when a
// flood of others arrives: the producer's own may go before its HELLO was sent. The producer is
// the Windows one on the fake GPU, whose device opening comes between its connection and its HELLO.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <vector>

#include "fake_producer_gpu.hpp"
#include "hostile.hpp"
#include "mach_transport.hpp"
#include "platform.hpp"
#include "producer.hpp"

#include <vk/testing/steps.hpp>

namespace zyr_strovane {
namespace {

using namespace std::chrono_literals;

TEST(ProducerConnect, AConnectionDroppedBeforeItsHelloIsTriedAgain) {
  Endpoint endpoint;
  endpoint.pid = process_id();
  endpoint.credential = token().value();
  endpoint.name = endpoint_name(token().value());
  auto opened = MachListener::open(endpoint.name).value();  // takes connections while the test accepts
  MachListener& listener = *opened;
  const std::string tx = "1|" + std::to_string(endpoint.pid) + "|" + endpoint.credential + "|" + endpoint.name;

  // While the producer opens its device, its connection is taken, then 65 that never speak: the
  // producer's, the oldest silent one, goes at the 64th, the flood's first at the 65th.
  std::vector<int> flood;
  std::atomic<bool> flooded{false};
  test::FakeDevice device;
  device.opening = [&] {
    if (flooded) return;
    Candidate ignored;
    listener.accept(ignored, 20);
    for (int i = 0; i < 65; ++i) {
      int fd = test::raw_service_connection(endpoint.name, 2000);
      if (fd >= 0) flood.push_back(fd);
      listener.accept(ignored, 1);
    }
    EXPECT_TRUE(vk::testing::eventually([&] {
      listener.accept(ignored, 5);
      return !flood.empty() && test::hung_up(flood.front(), 0);
    }, 10s, 0ms));
    flooded = true;
  };
  zyr_strovane_connect_options options{&device, 20000, nullptr, nullptr};
  char error[256] = {};
  auto connecting = std::async(std::launch::async, [&] {
    return zyr_strovane_connect_with_options(tx.c_str(), &options, error, sizeof error);
  });
  ASSERT_TRUE(vk::testing::eventually([&] { return flooded.load(); }, 20s));

  // The producer tries again, and its HELLO reaches the listener through the flood.
  Candidate candidate;
  auto gave_up = [&] { return connecting.wait_for(0s) == std::future_status::ready; };
  bool hello = vk::testing::eventually([&] { return listener.accept(candidate, 20) == 1 || gave_up(); }, 20s, 0ms) &&
               candidate.channel != nullptr;
  if (hello) {
    EXPECT_EQ(HELLO, candidate.received.packet.kind);
    candidate.channel->bind_connection(5);
    Packet welcome;
    welcome.kind = WELCOME;
    welcome.stride = candidate.received.packet.flags & 7;
    welcome.flags = 2;
    welcome.bytes = 1 << 20;
    EXPECT_TRUE(candidate.channel->send(welcome, 0));
  }
  zyr_strovane_client* client = connecting.get();
  EXPECT_TRUE(hello);
  EXPECT_NE(nullptr, client) << error;
  zyr_strovane_close(client);
  for (int fd : flood) close(fd);
  EXPECT_EQ(0, device.held);
}

}  // namespace
}  // namespace zyr_strovane
