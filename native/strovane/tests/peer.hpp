// A scripted producer for tests: sends exactly the packets a test names, through the same
// transport and compat layer as the add-on, and reads what the receiver answers.
#pragma once

#include <memory>
#include <string>

#include "packet.hpp"

namespace zyr_strovane::test {

class Peer {
 public:
  explicit Peer(const std::string& tx);

  Packet hello(uint32_t flags = 6) const;
  bool send(const Packet& packet, uintptr_t resource = 0) { return channel->send(packet, resource); }
  // The next packet within `ms`.
  Receipt next(Received& received, uint32_t ms = 3000);
  // HELLO with `flags`; returns the WELCOME's connection id (0 when refused) and binds.
  uint64_t handshake(uint32_t flags = 6);
  // Sends ALLOCATE and waits for its GRANT.
  bool allocate(uint64_t allocation_id, uint64_t bytes);
  // Sends FRAME with a fresh surface of the given shape (released here after the send).
  bool frame(uint64_t frame_id, uint64_t allocation_id, uint32_t width, uint32_t height, uint32_t stride,
             const std::string& metadata = "", uint64_t alloc_size = 0, uint32_t pixel_format = 0x42475241);

  Endpoint endpoint;
  std::unique_ptr<Channel> channel;
  Packet last;
};

Packet packet_of(uint32_t kind);

}  // namespace zyr_strovane::test
