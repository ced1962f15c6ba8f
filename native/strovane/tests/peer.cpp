/*
 * Runs the scripted test producer. The constructor parses the endpoint text and connects a channel
 * to it. Handshake and allocate each send one packet and then wait through next for the matching
 * answer, and handshake also binds the connection id it receives. Frame sends a FRAME together
 * with a surface handle made for it. Next polls the channel until a deadline and keeps every
 * packet it reads in `last`.
 */
#include "peer.hpp"

#include <cstring>

#include "platform.hpp"
#include "test_support.hpp"

namespace zyr_strovane::test {

Packet packet_of(uint32_t kind) {
  Packet packet;
  packet.kind = kind;
  return packet;
}

// Members are initialised in declaration order, so `endpoint` is set before `connect_channel`
// reads it; both results are taken with value().
Peer::Peer(const std::string& tx)
    : endpoint(parse_endpoint(tx).value()), channel(connect_channel(endpoint, nullptr).value()) {}

Packet Peer::hello(uint32_t flags) const {
  Packet packet = packet_of(HELLO);
  packet.flags = flags;
  // Copies `endpoint.credential.size()` bytes, so the credential must fit in `packet.credential`.
  std::memcpy(packet.credential, endpoint.credential.data(), endpoint.credential.size());
  return packet;
}

Receipt Peer::next(Received& received, uint32_t ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Polls in 50 ms slices, so the wait can run up to about 50 ms past `ms`; with ms = 0 one
    // receive of up to 50 ms still happens.
    Receipt result = channel->receive(received, 50);
    if (result != Receipt::none) {
      // Only packets update `last`; a closed receipt leaves it as it was.
      if (result == Receipt::packet) last = received.packet;
      return result;
    }
    if (std::chrono::steady_clock::now() >= end) return Receipt::none;
  }
}

uint64_t Peer::handshake(uint32_t flags) {
  if (!send(hello(flags))) return 0;
  auto received = std::make_unique<Received>();
  if (next(*received) != Receipt::packet || received->packet.kind != WELCOME) return 0;
  uint64_t id = parse_connection(received->packet.credential);
  // An id of 0 is not bound, and the caller gets the same 0 as for a refusal.
  if (id != 0) channel->bind_connection(id);
  return id;
}

bool Peer::allocate(uint64_t allocation_id, uint64_t bytes) {
  Packet packet = packet_of(ALLOCATE);
  packet.allocation_id = allocation_id;
  packet.bytes = bytes;
  if (!send(packet)) return false;
  auto received = std::make_unique<Received>();
  // A GRANT for another allocation id counts as failure, and that packet is consumed.
  return next(*received) == Receipt::packet && received->packet.kind == GRANT && received->packet.allocation_id == allocation_id;
}

bool Peer::frame(uint64_t frame_id, uint64_t allocation_id, uint32_t width, uint32_t height, uint32_t stride,
                 const std::string& metadata, uint64_t alloc_size, uint32_t pixel_format) {
  Packet packet = packet_of(FRAME);
  packet.frame_id = frame_id;
  packet.allocation_id = allocation_id;
  packet.width = width;
  packet.height = height;
  packet.stride = stride;
  set_text(packet, metadata);
  // The surface shape is adjusted while the packet keeps the given values: a zero width or height
  // becomes 1, and a stride of 0 or one below width*4 becomes width*4 (4 when width is 0). For
  // example, width 10 with stride 20 gives a surface stride of 40.
  uintptr_t surface = make_surface(width == 0 ? 1 : width, height == 0 ? 1 : height,
                                   stride < width * 4 || stride == 0 ? (width == 0 ? 4 : width * 4) : stride,
                                   alloc_size, pixel_format);
  bool sent = send(packet, surface);
  // The surface is released whether or not the send succeeded.
  release_resource(surface);
  return sent;
}

}  // namespace zyr_strovane::test
