// The receiver's packet checks, through the real transport: a producer that was welcomed sends the
// packets the input describes. Whatever they are, the connection ends with one "disconnected"
// event, the channel budget is given back whole and no descriptor stays open.
// Input: records of 16 bytes, one packet each (see packet_from).
#include <vk/fuzz_check.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "peer.hpp"
#include "platform.hpp"
#include "receiver_host.hpp"
#include "test_support.hpp"

namespace s = zyr_strovane;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kRecord = 16;
constexpr uint32_t kBgra = 0x42475241;

struct Planned {
  s::Packet packet;
  uintptr_t surface = 0;  // owned here; released after the send
};

// r[0] kind (bit 7: break the magic, version or text as r[1] says), r[2..3] width and height,
// r[4] stride off width*4, r[5] frame id, r[6] allocation id, r[7..8] bytes, r[9] surface (bit 0:
// attached; bit 1: rows of another length; bit 2: another format), r[10..15] text.
std::unique_ptr<Planned> packet_from(const std::uint8_t* r) {
  auto planned = std::make_unique<Planned>();
  s::Packet& p = planned->packet;
  p.kind = r[0] % 10;
  p.width = r[2] == 255 ? 16385 : r[2] % 24;
  p.height = r[3] == 255 ? 16385 : r[3] % 24;
  p.stride = p.width * 4 + (r[4] % 8) - 2;
  p.frame_id = r[5] == 255 ? s::max_safe_integer + 1 : r[5] % 6;
  p.allocation_id = r[6] % 6;
  p.bytes = static_cast<uint64_t>(r[7]) | static_cast<uint64_t>(r[8]) << 8;
  std::memcpy(p.text, r + 10, 6);
  if (r[0] & 0x80) {
    switch (r[1] % 4) {
      case 0: p.magic = 0; break;
      case 1: p.version = 2; break;
      case 2: std::memset(p.text, 'a', sizeof p.text); break;
      default: std::memset(p.credential, '7', 3); break;
    }
  }
  if (p.kind == s::FRAME && (r[9] & 1) && p.width > 0 && p.height > 0 && p.width <= 64 && p.height <= 64) {
    const uint32_t rows = (r[9] & 2) ? p.width * 4 + 16 : p.stride;
    planned->surface = s::test::make_surface(p.width, p.height, rows, 0, (r[9] & 4) ? 0x34323076 : kBgra);
  }
  return planned;
}

// Takes the receiver's events as the add-on's JavaScript would, giving each frame straight back,
// until "disconnected" (its text).
std::optional<std::string> take_events(s::test::Host& host, std::chrono::milliseconds wait) {
  while (auto event = host.next(wait)) {
    if (event->type == "frame") host.receiver->release_delivery(event->delivery_id);
    if (event->type == "disconnected") return event->text;
  }
  return std::nullopt;
}

// Polls `done` for up to 5 s. (vk_testing's would bring its child-process code into the fuzz build.)
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2500; ++i, std::this_thread::sleep_for(2ms)) {
    if (done()) return true;
  }
  return done();
}

// One receiver for the run, as in the add-on: producers come and go. Its threads are stopped before
// the process's statics go.
s::test::Host& receiver_host() {
  static s::test::Host* host = [] {
    s::ReceiverOptions options = s::test::Host::defaults();
    options.max_frames = 3;
    options.channel_budget = 1000;
    auto* made = new s::test::Host(options);
    std::atexit([] { receiver_host().finish(); });
    return made;
  }();
  return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * kRecord) return 0;
  s::test::Host& host = receiver_host();
  const int fds_before = s::test::open_descriptors();
  {
    s::test::Peer peer(host.receiver->endpoint_text());
    VK_FUZZ_CHECK(peer.handshake() != 0);
    // The last producer's "drained" may come first.
    std::optional<s::test::Recorded> event;
    while ((event = host.next(5s)) && event->type != "connected") {
    }
    VK_FUZZ_CHECK(event.has_value());
    auto answer = std::make_unique<s::Received>();
    std::optional<std::string> ended;
    for (std::size_t at = 0; at + kRecord <= size && !ended; at += kRecord) {
      auto planned = packet_from(data + at);
      peer.send(planned->packet, planned->surface);
      if (planned->surface != 0) s::release_resource(planned->surface);
      // Answers (GRANT, RELEASE, CLOSE) are read as they come, so the socket never fills.
      while (peer.next(*answer, 0) == s::Receipt::packet) s::release_resource(s::receive_resource(*answer));
      ended = take_events(host, 0ms);
    }
    if (!ended) {
      peer.send(s::test::packet_of(s::CLOSE));
      ended = take_events(host, 5s);
    }
    VK_FUZZ_CHECK(ended.has_value());
  }
  // The ended connection leaves, and gives back all it held, before the next producer comes.
  VK_FUZZ_CHECK(eventually([] { return !receiver_host().receiver->connection(); }));
  VK_FUZZ_CHECK(eventually([] { return receiver_host().budget->used_bytes() == 0; }));
  VK_FUZZ_CHECK(eventually([&] { return s::test::open_descriptors() == fds_before; }));
  return 0;
}
