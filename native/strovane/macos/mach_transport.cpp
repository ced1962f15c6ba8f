/*
 * Carries strovane packets as Mach messages, each with one port descriptor and an audit trailer
 * naming the sender's pid. A receiver registers a bootstrap service through MachListener and
 * answers each HELLO with a MachChannel built by reply_to. A producer looks the service up in
 * connect_channel and opens a MachChannel whose HELLO carries its own port; on WELCOME it swaps
 * its destination for the port that came with it. Each channel owns a receive port, watches its
 * peer for a dead-name notification, serializes sends under send_mutex and, on the accepting side,
 * retains FRAME surfaces by allocation id until RETIRE or destruction.
 */
#include "mach_transport.hpp"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "system.hpp"
#include "platform.hpp"

namespace zyr_strovane {

// Makes a receive right and a send right under one name, so one destroy_port call gives back both;
// if the send right cannot be made, the receive right is dropped so nothing stays allocated.
vk::Result<mach_port_t> allocate_port() {
  mach_port_t port = MACH_PORT_NULL;
  if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port) != KERN_SUCCESS) {
    return vk::error("Cannot allocate strovane Mach port");
  }
  if (mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND) != KERN_SUCCESS) {
    mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
    return vk::error("Cannot allocate strovane Mach port");
  }
  return port;
}

void destroy_port(mach_port_t port) {
  if (port == MACH_PORT_NULL) return;
  mach_port_deallocate(mach_task_self(), port);
  mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
}

// Returns 1 with a checked packet and `pid` taken from the audit token, 0 on time-out, -1 when the
// receive fails, -2 for a malformed message and -3 for a dead-name notification; both -2 and -3
// destroy the message first.
int receive_mach(mach_port_t port, uint32_t timeout_ms, MachMessage& message, uint32_t& pid) {
  mach_msg_return_t result =
      mach_msg(&message.header,
               MACH_RCV_MSG | MACH_RCV_TIMEOUT | MACH_RCV_TRAILER_TYPE(MACH_MSG_TRAILER_FORMAT_0) |
                   MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT),
               0, sizeof(MachMessage), port, timeout_ms, MACH_PORT_NULL);
  if (result == MACH_RCV_TIMED_OUT) return 0;
  if (result != MACH_MSG_SUCCESS) return -1;
  if (message.header.msgh_id == MACH_NOTIFY_DEAD_NAME) {
    mach_msg_destroy(&message.header);
    return -3;
  }
  mach_msg_audit_trailer_t trailer;
  // The trailer is copied out of the raw trailer bytes rather than read in place through a cast.
  std::memcpy(&trailer, message.trailer, sizeof trailer);
  // Anything but the exact layout (full size, complex, one port descriptor, a trailer long enough
  // to hold the audit token) is destroyed, which also frees any rights it carried.
  if (message.header.msgh_size != mach_message_size || (message.header.msgh_bits & MACH_MSGH_BITS_COMPLEX) == 0 ||
      message.body.msgh_descriptor_count != 1 || message.port.type != MACH_MSG_PORT_DESCRIPTOR ||
      trailer.msgh_trailer_size < sizeof trailer) {
    mach_msg_destroy(&message.header);
    return -2;
  }
  pid = static_cast<uint32_t>(audit_token_to_pid(trailer.msgh_audit));
  return 1;
}

namespace {

constexpr mach_msg_timeout_t send_timeout_ms = 1000;

// Everything but the packet, which each use overwrites whole.
void clear_message(MachMessage& message) {
  // The packet is skipped because copy_packet writes all of it, zeroing past packet_copy_bytes, so
  // no stale bytes from an earlier message survive.
  std::memset(&message.header, 0, offsetof(MachMessage, packet));
  std::memset(message.trailer, 0, sizeof message.trailer + sizeof message.padding);
}

std::unique_ptr<MachMessage> fresh_message() {
  auto message = std::make_unique<MachMessage>();
  clear_message(*message);
  return message;
}

void copy_packet(Packet& to, const Packet& from) {
  auto* bytes = reinterpret_cast<uint8_t*>(&to);
  std::memcpy(bytes, &from, packet_copy_bytes);
  std::memset(bytes + packet_copy_bytes, 0, sizeof(Packet) - packet_copy_bytes);
}

}  // namespace

vk::Result<std::unique_ptr<MachListener>> MachListener::open(const std::string& name) {
  VK_TRY_ASSIGN(mach_port_t port, allocate_port());
  std::string service = name;  // bootstrap_register takes a writable name_t
  if (bootstrap_register(bootstrap_port, service.data(), port) != BOOTSTRAP_SUCCESS) {
    destroy_port(port);
    return vk::error("Cannot register strovane Mach endpoint");
  }
  return std::make_unique<MachListener>(std::move(service), port);
}

MachListener::~MachListener() {
  bootstrap_register(bootstrap_port, name.data(), MACH_PORT_NULL);
  destroy_port(port);
}

// Returns -1 once interrupted or when the receive fails, 0 when nothing usable came (time-out,
// malformed, dead-name or not a HELLO with a port), and 1 with either a channel or a failure text
// in `candidate`.
int MachListener::accept(Candidate& candidate, uint32_t timeout_ms) {
  if (interrupted) return -1;
  auto message = fresh_message();
  uint32_t pid = 0;
  int got = receive_mach(port, timeout_ms, *message, pid);
  if (got == 0 || got == -2 || got == -3) return interrupted ? -1 : 0;
  if (got < 0) return -1;
  if (message->packet.kind != HELLO || message->port.name == MACH_PORT_NULL) {
    mach_msg_destroy(&message->header);
    return 0;
  }
  mach_port_t remote = message->port.name;
  copy_packet(candidate.received.packet, message->packet);
  candidate.received.pid = pid;
  // A HELLO brings the producer's reply port, never a surface.
  candidate.received.resource = 0;
  vk::Result<std::unique_ptr<MachChannel>> channel = MachChannel::reply_to(remote, pid);
  // A producer that cannot be answered ends alone (its reply right went with the failure); the
  // receiver reports why and goes on listening.
  if (!channel.ok()) {
    candidate.failure = channel.error();
    return 1;
  }
  candidate.channel = std::move(channel).value();
  return 1;
}

// On failure the service send right from bootstrap_look_up is given back here, since no channel
// exists to own it.
vk::Result<std::unique_ptr<MachChannel>> MachChannel::open(const Endpoint& endpoint, mach_port_t service) {
  vk::Result<mach_port_t> own = allocate_port();
  if (!own.ok()) {
    mach_port_deallocate(mach_task_self(), service);
    return own.failure();
  }
  return std::make_unique<MachChannel>(endpoint, service, *own);
}

vk::Result<std::unique_ptr<MachChannel>> MachChannel::reply_to(mach_port_t remote, uint32_t pid) {
  vk::Result<mach_port_t> own = allocate_port();
  if (!own.ok()) {
    mach_port_deallocate(mach_task_self(), remote);
    return own.failure();
  }
  return std::make_unique<MachChannel>(remote, pid, *own);
}

MachChannel::MachChannel(const Endpoint& endpoint, mach_port_t service, mach_port_t own)
    : own_port(own), remote_port(service), expected_pid(endpoint.pid) {
  watch_peer();
}

MachChannel::MachChannel(mach_port_t remote, uint32_t pid, mach_port_t own)
    : own_port(own), remote_port(remote), accepted(true), expected_pid(pid) {
  peer = pid;
  watch_peer();
}

// The dead-name request is cancelled before the remote right goes, and the own port, which
// receives that notification, is destroyed last.
MachChannel::~MachChannel() {
  for (auto& [allocation, surface] : kept) release_resource(surface);
  if (remote_port != MACH_PORT_NULL) {
    unwatch_peer();
    mach_port_deallocate(mach_task_self(), remote_port);
  }
  destroy_port(own_port);
}

// The notification arrives on own_port as a send-once right; if it cannot be requested the channel
// starts closed, so every receive and send fails at once. A right returned in `previous` is given
// back.
void MachChannel::watch_peer() {
  mach_port_t previous = MACH_PORT_NULL;
  if (mach_port_request_notification(mach_task_self(), remote_port, MACH_NOTIFY_DEAD_NAME, 0, own_port,
                                     MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous) != KERN_SUCCESS) {
    closed = true;
    return;
  }
  if (previous != MACH_PORT_NULL) mach_port_deallocate(mach_task_self(), previous);
}

void MachChannel::unwatch_peer() {
  mach_port_t previous = MACH_PORT_NULL;
  if (mach_port_request_notification(mach_task_self(), remote_port, MACH_NOTIFY_DEAD_NAME, 0, MACH_PORT_NULL,
                                     MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous) == KERN_SUCCESS &&
      previous != MACH_PORT_NULL) {
    mach_port_deallocate(mach_task_self(), previous);
  }
}

// A producer may name more allocations than it is granted; the receiver ends such a connection,
// and until then the oldest kept surface makes room.
constexpr size_t max_kept_surfaces = 64;

// The surface is retained before it is stored. A repeated allocation id drops the old surface; the
// 65th distinct id evicts the entry at kept.begin(), or the one after it when the new entry is
// itself first.
void MachChannel::keep_surface(uint64_t allocation_id, uintptr_t surface) {
  CFRetain(reinterpret_cast<CFTypeRef>(surface));
  auto [it, added] = kept.emplace(allocation_id, surface);
  if (!added) {
    release_resource(it->second);
    it->second = surface;
  } else if (kept.size() > max_kept_surfaces) {
    auto oldest = kept.begin() == it ? std::next(kept.begin()) : kept.begin();
    release_resource(oldest->second);
    kept.erase(oldest);
  }
}

void MachChannel::forget_surface(uint64_t allocation_id) {
  auto it = kept.find(allocation_id);
  if (it == kept.end()) return;
  release_resource(it->second);
  kept.erase(it);
}

Receipt MachChannel::receive_packet(Received& received, uint32_t timeout_ms) {
  if (closed) return Receipt::closed;
  MachMessage* message = inbox.get();
  clear_message(*message);
  uint32_t pid = 0;
  int got = receive_mach(own_port, timeout_ms, *message, pid);
  // A malformed message is skipped like a time-out unless the channel has meanwhile been closed.
  if (got == 0 || got == -2) return closed ? Receipt::closed : Receipt::none;
  // A dead-name notification falls through to the next check and returns closed.
  if (got == -3) {
    // The peer has gone for good: every later receive and send says so, as on a broken pipe.
    peer_gone = true;
    closed = true;
  }
  if (got < 0) return Receipt::closed;
  copy_packet(received.packet, message->packet);
  received.pid = pid;
  // A packet from any process but the expected one ends the channel; its rights are freed with the
  // message.
  if (pid != expected_pid) {
    mach_msg_destroy(&message->header);
    return Receipt::closed;
  }
  mach_port_t right = message->port.name;
  // Only the connecting side follows WELCOME, and its port is kept as remote_port instead of being
  // deallocated below.
  if (!accepted && received.packet.kind == WELCOME && right != MACH_PORT_NULL) {
    // The receiver's per-connection port replaces the service port; senders on other threads
    // read the port under the same lock.
    vk::MutexLock lock(send_mutex);
    unwatch_peer();
    mach_port_deallocate(mach_task_self(), remote_port);
    remote_port = right;
    watch_peer();
    return Receipt::packet;
  }
  if (received.packet.kind == FRAME && right != MACH_PORT_NULL) {
    // The lookup yields the caller's own reference to the surface, so the Mach right can be given
    // back just after.
    received.resource = reinterpret_cast<uintptr_t>(IOSurfaceLookupFromMachPort(right));
    if (accepted && received.resource != 0) keep_surface(received.packet.allocation_id, received.resource);
  } else if (accepted && received.packet.kind == RETIRE) {
    forget_surface(received.packet.allocation_id);
  }
  if (right != MACH_PORT_NULL) mach_port_deallocate(mach_task_self(), right);
  return Receipt::packet;
}

bool MachChannel::send_packet(const Packet& packet, uintptr_t resource) {
  vk::MutexLock lock(send_mutex);
  if (closed || remote_port == MACH_PORT_NULL) return false;
  MachMessage* message = outbox.get();
  clear_message(*message);
  mach_port_t carried = MACH_PORT_NULL;
  mach_port_t surface_port = MACH_PORT_NULL;
  // HELLO and WELCOME carry the sender's own port so the peer can answer; any other packet carries
  // a surface port when `resource` is set, or none.
  if ((!accepted && packet.kind == HELLO) || (accepted && packet.kind == WELCOME)) {
    carried = own_port;
  } else if (resource != 0) {
    surface_port = IOSurfaceCreateMachPort(reinterpret_cast<IOSurfaceRef>(resource));
    carried = surface_port;
  }
  // COPY_SEND on both the destination and the descriptor leaves this process's rights in place;
  // only the temporary surface port is deallocated after the send.
  message->header.msgh_bits = MACH_MSGH_BITS_COMPLEX | MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
  message->header.msgh_size = mach_message_size;
  message->header.msgh_remote_port = remote_port;
  message->header.msgh_id = static_cast<mach_msg_id_t>(ZYR1);
  message->body.msgh_descriptor_count = 1;
  message->port.name = carried;
  message->port.disposition = MACH_MSG_TYPE_COPY_SEND;
  message->port.type = MACH_MSG_PORT_DESCRIPTOR;
  copy_packet(message->packet, packet);
  mach_msg_return_t result = mach_msg(&message->header, MACH_SEND_MSG | MACH_SEND_TIMEOUT, mach_message_size, 0,
                                      MACH_PORT_NULL, send_timeout_ms, MACH_PORT_NULL);
  if (surface_port != MACH_PORT_NULL) mach_port_deallocate(mach_task_self(), surface_port);
  // A dead destination is remembered as peer_gone; the send just reports failure.
  if (result == MACH_SEND_INVALID_DEST) peer_gone = true;
  return result == MACH_MSG_SUCCESS;
}

// A producer without a time-out of its own waits for a busy service as long as a send to a full
// port waits.
constexpr auto busy_service_patience = std::chrono::milliseconds(send_timeout_ms);

vk::Result<std::unique_ptr<Listener>> listen(Endpoint& endpoint, uint32_t) {
  VK_TRY_ASSIGN(std::unique_ptr<MachListener> listener, MachListener::open(endpoint.name));
  return std::unique_ptr<Listener>(std::move(listener));
}

// Only KERN_OPERATION_TIMED_OUT is retried. With a cancel predicate the loop runs until it returns
// true; without one it gives up after 1000 ms. Example: an unknown name fails on the first
// look-up.
vk::Result<std::unique_ptr<Channel>> connect_channel(const Endpoint& endpoint, const CancelPredicate* cancelled) {
  bool cancellable = cancelled != nullptr && *cancelled;
  auto give_up = std::chrono::steady_clock::now() + busy_service_patience;
  for (;;) {
    if (cancellable && (*cancelled)()) return vk::cancelled("Strovane connection cancelled or timed out");
    mach_port_t service = MACH_PORT_NULL;
    kern_return_t found = bootstrap_look_up(bootstrap_port, endpoint.name.c_str(), &service);
    if (found == BOOTSTRAP_SUCCESS) {
      VK_TRY_ASSIGN(std::unique_ptr<MachChannel> channel, MachChannel::open(endpoint, service));
      return std::unique_ptr<Channel>(std::move(channel));
    }
    // A service too busy to take the connection now is tried again; an unknown one is not.
    bool busy = found == KERN_OPERATION_TIMED_OUT;
    if (!busy || (!cancellable && std::chrono::steady_clock::now() >= give_up)) {
      return vk::error("Cannot discover strovane Mach endpoint");
    }
  }
}

uint32_t process_id() { return static_cast<uint32_t>(getpid()); }

}  // namespace zyr_strovane
