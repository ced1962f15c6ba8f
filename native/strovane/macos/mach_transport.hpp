// Mach-port channel and listener. A receiver registers a service port under a bootstrap name;
// each accepted HELLO gets a receiver-side channel with a port of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "system.hpp"
#include "packet.hpp"
#include <vk/result.hpp>
#include <vk/thread_annotations.hpp>

namespace zyr_strovane {

struct MachMessage {
  mach_msg_header_t header;
  mach_msg_body_t body;
  mach_msg_port_descriptor_t port;
  Packet packet;
  uint8_t trailer[52];
  uint8_t padding[4];
};
static_assert(offsetof(MachMessage, body) == 24 && offsetof(MachMessage, port) == 28);
static_assert(offsetof(MachMessage, packet) == 40 && offsetof(MachMessage, trailer) == 16560);
static_assert(sizeof(MachMessage) == 16616);

inline constexpr mach_msg_size_t mach_message_size = 16560;
inline constexpr size_t packet_copy_bytes = 16513;  // the packet without its trailing padding

// Fails with "Cannot allocate strovane Mach port".
vk::Result<mach_port_t> allocate_port();
void destroy_port(mach_port_t port);
// 1 message (pid set), 0 time-out, -1 receive failure, -2 malformed (destroyed), -3 dead name.
int receive_mach(mach_port_t port, uint32_t timeout_ms, MachMessage& message, uint32_t& pid);

class MachListener final : public Listener {
 public:
  // Registers `name`: fails when the port cannot be made or another listener has the name.
  static vk::Result<std::unique_ptr<MachListener>> open(const std::string& name);
  MachListener(std::string service, mach_port_t receive_port) : port(receive_port), name(std::move(service)) {}
  ~MachListener() override;
  int accept(Candidate& candidate, uint32_t timeout_ms) override;
  void interrupt() override { interrupted = true; }

 private:
  mach_port_t port = MACH_PORT_NULL;
  std::string name;
  std::atomic<bool> interrupted{false};
};

class MachChannel final : public Channel {
 public:
  // Producer side: a send right to the endpoint's service, now owned by the channel (also when
  // it fails).
  static vk::Result<std::unique_ptr<MachChannel>> open(const Endpoint& endpoint, mach_port_t service);
  // Receiver side: the HELLO's reply port and sender, owned the same way.
  static vk::Result<std::unique_ptr<MachChannel>> reply_to(mach_port_t remote, uint32_t pid);
  // Both with the channel's own receive port.
  MachChannel(const Endpoint& endpoint, mach_port_t service, mach_port_t own);
  MachChannel(mach_port_t remote, uint32_t pid, mach_port_t own);
  ~MachChannel() override;

  void interrupt() override { closed = true; }
  uint32_t peer_pid() const override { return peer; }
  Receipt receive_packet(Received& received, uint32_t timeout_ms) override;
  bool send_packet(const Packet& packet, uintptr_t resource) override;

 private:
  // Under send_mutex, or in the constructor and destructor, where no other thread uses the channel.
  void watch_peer() TS_REQUIRES(send_mutex);
  void unwatch_peer() TS_REQUIRES(send_mutex);
  void keep_surface(uint64_t allocation_id, uintptr_t surface);
  void forget_surface(uint64_t allocation_id);

  mach_port_t own_port = MACH_PORT_NULL;
  vk::Mutex send_mutex;
  mach_port_t remote_port TS_GUARDED_BY(send_mutex) = MACH_PORT_NULL;
  bool accepted = false;
  uint32_t expected_pid = 0;
  std::atomic<bool> closed{false};
  std::atomic<uint32_t> peer{0};
  // One message buffer each way: receives are made by one thread at a time, sends under send_mutex.
  std::unique_ptr<MachMessage> inbox = std::make_unique<MachMessage>();
  std::unique_ptr<MachMessage> outbox = std::make_unique<MachMessage>();
  // Receiver side, receiving thread: the surface each allocation last came with, held until the
  // allocation's RETIRE or the channel's end, so that a surface coming back frame after frame is
  // checked and mapped once rather than per frame. At most the budget's allocations are held.
  std::map<uint64_t, uintptr_t> kept;
};

}  // namespace zyr_strovane
