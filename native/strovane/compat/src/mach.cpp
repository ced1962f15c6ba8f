/*
 * Emulates Mach ports and mach_msg between threads and processes of one user, over Unix
 * SOCK_SEQPACKET sockets. A table under one mutex maps names to Port records. A receive right owns
 * the receiving end of every connection into its port, plus an optional listening socket for a
 * bootstrap name; a send right holds one connected sending end, or a descriptor for a surface. A
 * send writes an Envelope and the trimmed message as one datagram and can pass one right as a
 * descriptor; a receive polls the port's connections, accepts bootstrap clients and files an
 * arrived descriptor as a new send right. Dead-name notices come from polling watched sending ends
 * for a hang-up.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ports.hpp"
#include <vk/thread_annotations.hpp>

mach_port_t bootstrap_port = 1;

namespace compat {

// While nonzero, every send fails at once with this errno instead of calling sendmsg; unlike the
// counter below it is never decremented, so it stays in force until reset.
std::atomic<int> forced_send_errno{0};
// Number of upcoming mach_port_allocate calls that fail with KERN_RESOURCE_SHORTAGE; each failure
// spends one through take_fault.
std::atomic<int> failing_port_allocations{0};
std::atomic<int> failing_surface_locks{0};

// Spends one unit of a fault budget: a lost compare-exchange reloads `left` and retries, so
// concurrent callers never drive the count below zero, and a count of 0 or less yields false
// untouched. Example: a count of 2 gives true, true, then false.
bool take_fault(std::atomic<int>& count) {
  for (int left = count.load(); left > 0;) {
    if (count.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

namespace {

// Tag in Envelope::right for the attached descriptor; the receiver files a surface tag as a
// surface right and a port tag as a send right, and well_formed rejects a tag that disagrees with
// whether a descriptor came.
enum class RightKind : uint32_t { none = 0, port = 1, surface = 2 };

// Prefix of every wire message: what kind of right travels with it as a descriptor.
struct Envelope {
  // A RightKind value; none exactly when no descriptor is attached.
  uint32_t right;
  // The message's size. Its trailing zero bytes are left off the wire (a packet is mostly its empty
  // text) and the receiver puts them back; 0: the datagram holds the whole message.
  uint32_t length;
};

// Where the trailing zero bytes of `size` bytes begin, never before `keep`.
size_t without_trailing_zeros(const uint8_t* bytes, size_t size, size_t keep) {
  while (size > keep && size % 8 != 0 && bytes[size - 1] == 0) --size;
  // Three passes: single bytes until size is a multiple of 8, then whole zero 8-byte words, then
  // single bytes again. Example: size 40, keep 24, only byte 30 nonzero: 40 is aligned, bytes
  // 32..39 are a zero word so size becomes 32, word 24..31 is not zero, and the last pass drops
  // byte 31, giving 31.
  uint64_t word = 1;
  while (size >= keep + 8 && (std::memcpy(&word, bytes + size - 8, 8), word == 0)) size -= 8;
  while (size > keep && bytes[size - 1] == 0) --size;
  return size;
}

// A dead-name request: the watched name and a shared handle on its sending end, whose hang-up
// receive_message reports as that name's death.
struct Watch {
  mach_port_name_t name;
  FdPtr send_fd;
};

using Clock = std::chrono::steady_clock;

// How many connections a bootstrap name keeps (the oldest goes first), and how long one may stay
// silent: peers that connect and say nothing must not pin the receiver's descriptors.
constexpr size_t max_service_connections = 64;
// The silent deadline and the bounds of the accept back-off, which doubles from the first to the
// last after each failed accept.
constexpr auto silent_deadline = std::chrono::seconds(2);
constexpr auto first_accept_backoff = std::chrono::milliseconds(10);
constexpr auto last_accept_backoff = std::chrono::seconds(1);
// The most, 10 ms, that bootstrap_look_up waits for room in a full listening queue.
constexpr suseconds_t busy_look_up_wait_us = 10'000;

// The receiving end of one connection into a port. A connection accepted on a bootstrap name
// is "silent" until its first message arrives.
struct Inbound {
  FdPtr fd;
  // Accepted on the listening socket, so counted against max_service_connections; connections from
  // connect_into_locked leave this false.
  bool from_service = false;
  bool silent = false;
  // When a service connection was admitted; a silent one expires at since + silent_deadline.
  Clock::time_point since{};
};

// Guards the name table and every port in it.
vk::Mutex table_mutex;

// One name's rights. A name can hold a receive right, send references, or both; the entry leaves
// the table once it has neither (drop_send_ref_locked, mach_port_mod_refs).
struct Port {
  // Receive right.
  bool receive TS_GUARDED_BY(table_mutex) = false;
  std::vector<Inbound> inbound TS_GUARDED_BY(table_mutex);  // every connection into this port
  FdPtr listening TS_GUARDED_BY(table_mutex);               // bootstrap registration
  // Until this time receive_message leaves the listening socket out of its poll, after a failed
  // accept.
  Clock::time_point accept_resume TS_GUARDED_BY(table_mutex){};
  // Current back-off; zero once an accept succeeds.
  Clock::duration accept_backoff TS_GUARDED_BY(table_mutex){};
  std::vector<Watch> watches TS_GUARDED_BY(table_mutex);  // dead-name requests delivered to this port
  // Send rights under this name.
  uint32_t send_refs TS_GUARDED_BY(table_mutex) = 0;
  // For a local port it is opened on the first send and cached, so all local sends to it share one
  // connection.
  FdPtr send_fd TS_GUARDED_BY(table_mutex);  // connected end: to a remote port, or to this port itself
  FdPtr surface TS_GUARDED_BY(table_mutex);  // a surface right
};

// shared_ptr lets receive_message keep using a Port after it drops the lock.
std::map<mach_port_name_t, std::shared_ptr<Port>> table TS_GUARDED_BY(table_mutex);
// Names are handed out increasing from here.
mach_port_name_t next_name TS_GUARDED_BY(table_mutex) = 0x103;

// Takes the next free name, skipping 0 (MACH_PORT_NULL) and names still in use, so a wrapped
// counter never reuses a live name.
mach_port_name_t insert_locked(std::shared_ptr<Port> port) TS_REQUIRES(table_mutex) {
  while (next_name == 0 || table.count(next_name) != 0) ++next_name;
  mach_port_name_t name = next_name++;
  table.emplace(name, std::move(port));
  return name;
}

// Returns a shared owner, or null for an unknown name.
std::shared_ptr<Port> find_locked(mach_port_name_t name) TS_REQUIRES(table_mutex) {
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

// SO_PASSCRED makes the kernel attach the sender's credentials to each datagram, which read_one
// turns into the trailer's uid, gid and pid; the result is not checked.
void set_passcred(int fd) {
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
}

// A new connection into `port`: keeps the receiving end, returns the sending end.
FdPtr connect_into_locked(Port& port) TS_REQUIRES(table_mutex) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  set_passcred(pair[0]);
  set_passcred(pair[1]);
  // The receiving end joins as a non-service, non-silent connection, so it is never expired or
  // capped.
  port.inbound.push_back({std::make_shared<Fd>(pair[0])});
  return std::make_shared<Fd>(pair[1]);
}

// Drops one send reference; at zero, or if none was counted, the sending end and surface are
// released, and the entry goes unless a receive right remains.
void drop_send_ref_locked(mach_port_name_t name, Port& port) TS_REQUIRES(table_mutex) {
  if (port.send_refs > 0 && --port.send_refs > 0) return;
  port.send_fd.reset();
  port.surface.reset();
  if (!port.receive) table.erase(name);
}

// Compares the peer's uid, as the kernel recorded it at connect time, with this process's uid; a
// failed query counts as a stranger.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == getuid();
}


// Fills an audit trailer from the arrival's credentials, with the pid in audit val[5] where
// audit_token_to_pid reads it, then copies only its first `size` bytes, 8 or 52, to `at`.
void write_trailer(uint8_t* at, mach_msg_size_t size, uint32_t uid, uint32_t gid, uint32_t pid) {
  mach_msg_audit_trailer_t trailer{};
  trailer.msgh_trailer_type = MACH_MSG_TRAILER_FORMAT_0;
  trailer.msgh_trailer_size = size;
  trailer.msgh_sender.val[0] = uid;
  trailer.msgh_sender.val[1] = gid;
  trailer.msgh_audit.val[1] = uid;
  trailer.msgh_audit.val[2] = gid;
  trailer.msgh_audit.val[3] = uid;
  trailer.msgh_audit.val[4] = gid;
  trailer.msgh_audit.val[5] = pid;
  std::memcpy(at, &trailer, size);
}

// Option bits 24 to 27 request trailer elements: audit or more gets the 52-byte audit trailer,
// anything less only the 8-byte type and size.
mach_msg_size_t trailer_size(mach_msg_option_t option) {
  return ((static_cast<uint32_t>(option) >> 24) & 0xf) >= MACH_RCV_TRAILER_AUDIT ? 52 : 8;
}

// A failed send's cause: only a peer that is gone makes the destination invalid; a want of buffer
// space or memory on this side keeps its own code, so that no one takes it for a disconnection.
mach_msg_return_t send_failure(int error) {
  switch (error) {
    case EAGAIN:
      return MACH_SEND_TIMED_OUT;
    case EPIPE:
    case ECONNRESET:
    case ECONNREFUSED:
    case ENOTCONN:
      return MACH_SEND_INVALID_DEST;
    case ENOBUFS:
    case ENOMEM:
      return MACH_SEND_NO_BUFFER;
    default:
      return MACH_SEND_INVALID_DATA;
  }
}

// While forced_send_errno is set, returns -1 with that errno without sending. MSG_NOSIGNAL turns a
// vanished peer into EPIPE instead of SIGPIPE, and MSG_DONTWAIT lets send_message decide how to
// wait.
ssize_t send_datagram(int fd, const msghdr& header) {
  if (int forced = forced_send_errno.load(); forced != 0) {
    errno = forced;
    return -1;
  }
  return sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The table lock covers only name resolution; the FdPtr copies taken under it keep both descriptor
// objects alive after the lock is released.
mach_msg_return_t send_message(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t size,
                               mach_msg_timeout_t timeout) {
  if (size < sizeof(mach_msg_header_t)) return MACH_SEND_MSG_TOO_SMALL;
  FdPtr destination;
  FdPtr carried;
  Envelope envelope{0, size};
  mach_port_name_t moved = MACH_PORT_NULL;
  {
    vk::MutexLock lock(table_mutex);
    auto port = find_locked(msg->msgh_remote_port);
    if (!port) return MACH_SEND_INVALID_DEST;
    // A local port has no remote end, so the first send to it opens a connection into itself and
    // caches it.
    if (!port->send_fd && port->receive) port->send_fd = connect_into_locked(*port);
    destination = port->send_fd;
    if (!destination) return MACH_SEND_INVALID_DEST;
    auto* body = reinterpret_cast<mach_msg_body_t*>(msg + 1);
    // Only the first descriptor is used, and only when the size covers the 4-byte body count plus
    // one 12-byte port descriptor (header + 16).
    if ((msg->msgh_bits & MACH_MSGH_BITS_COMPLEX) != 0 && size >= sizeof(mach_msg_header_t) + 16 &&
        body->msgh_descriptor_count >= 1) {
      auto* descriptor = reinterpret_cast<mach_msg_port_descriptor_t*>(body + 1);
      if (descriptor->name != MACH_PORT_NULL) {
        auto right = find_locked(descriptor->name);
        if (!right) return MACH_SEND_INVALID_RIGHT;
        if (right->surface) {
          carried = right->surface;
          envelope.right = static_cast<uint32_t>(RightKind::surface);
        } else {
          // Sending a receive-right name opens a new connection into that port, so the receiver
          // gets its own sending end; a send right passes its existing one.
          carried = right->receive ? connect_into_locked(*right) : right->send_fd;
          envelope.right = static_cast<uint32_t>(RightKind::port);
        }
        if (!carried) return MACH_SEND_INVALID_RIGHT;
        // MOVE_SEND gives up the sender's reference only after the datagram is out, so a failed
        // send keeps it.
        if (descriptor->disposition == MACH_MSG_TYPE_MOVE_SEND) moved = descriptor->name;
      }
    }
  }
  // Trailing zeros are not sent; envelope.length still holds the full size, so deliver restores
  // them. The header is never trimmed.
  size_t on_wire = without_trailing_zeros(reinterpret_cast<const uint8_t*>(msg), size, sizeof(mach_msg_header_t));
  iovec parts[2] = {{&envelope, sizeof envelope}, {msg, on_wire}};
  msghdr header{};
  header.msg_iov = parts;
  header.msg_iovlen = 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (carried) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &carried->fd, sizeof(int));
  }
  // Room in the socket is the rule: wait for it only when the first try finds none.
  ssize_t sent = send_datagram(destination->fd, header);
  // Example: with MACH_SEND_TIMEOUT and timeout 50, poll waits up to 50 ms; without it,
  // indefinitely. A second EAGAIN after the wait maps to MACH_SEND_TIMED_OUT.
  if (sent < 0 && errno == EAGAIN) {
    bool bounded = (option & MACH_SEND_TIMEOUT) != 0;
    pollfd p{destination->fd, POLLOUT, 0};
    int ready = poll(&p, 1, bounded ? static_cast<int>(timeout) : -1);
    if (ready == 0) return MACH_SEND_TIMED_OUT;
    if (ready < 0) return send_failure(errno);
    // POLLHUP or POLLERR means the receiving end has closed.
    if ((p.revents & (POLLHUP | POLLERR)) != 0) return MACH_SEND_INVALID_DEST;
    sent = send_datagram(destination->fd, header);
  }
  if (sent < 0) return send_failure(errno);
  if (moved != MACH_PORT_NULL) mach_port_deallocate(mach_task_self(), moved);
  return MACH_MSG_SUCCESS;
}

// The receiving thread's datagram buffer, kept from one message to the next.
std::vector<uint8_t>& arrival_buffer() {
  // thread_local, so each receiving thread reuses one allocation; every Arrival on a thread refers
  // to this same vector, so only one may be in use at a time.
  thread_local std::vector<uint8_t> buffer;
  return buffer;
}

struct Arrival {
  std::vector<uint8_t>& data = arrival_buffer();
  int fd = -1;
  // All-ones until SCM_CREDENTIALS arrives, so a datagram without credentials fails
  // receive_message's uid check.
  uint32_t uid = 0xFFFFFFFF, gid = 0xFFFFFFFF, pid = 0;
  // Set when the datagram or its control data did not fit; well_formed then rejects the arrival.
  bool truncated = false;
  bool extra_rights = false;
};

// 1 = a message, 0 = end of stream, -1 = nothing / error.
int read_one(int fd, size_t capacity, Arrival& arrival) {
  // Grown to full capacity for recvmsg, then shrunk to the bytes received; capacity is the
  // caller's room plus the envelope, so a longer datagram sets MSG_TRUNC.
  arrival.data.resize(capacity);
  iovec part{arrival.data.data(), capacity};
  // Room for credentials and up to 8 descriptors; more sets MSG_CTRUNC. MSG_CMSG_CLOEXEC keeps
  // received descriptors out of exec'd programs.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 8)] = {};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t got = recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (got == 0) return 0;
  // EAGAIN means nothing is queued; any other error counts as end of stream, so the connection is
  // dropped.
  if (got < 0) return errno == EAGAIN ? -1 : 0;
  arrival.data.resize(static_cast<size_t>(got));
  arrival.truncated = (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      arrival.uid = cred.uid;
      arrival.gid = cred.gid;
      arrival.pid = static_cast<uint32_t>(cred.pid);
    } else if (c->cmsg_type == SCM_RIGHTS) {
      // Descriptor count from the control message's payload length.
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (arrival.fd < 0) {
          arrival.fd = received;
        } else {
          ::close(received);  // at most one right travels with a message
          arrival.extra_rights = true;
        }
      }
    }
  }
  return 1;
}

// The size of the message an arrival carries: the length its sender gave, or its datagram's.
size_t message_size(const Arrival& arrival) {
  // Precondition: the data holds at least an Envelope, as well_formed checks first.
  Envelope envelope;
  std::memcpy(&envelope, arrival.data.data(), sizeof envelope);
  return envelope.length != 0 ? envelope.length : arrival.data.size() - sizeof(Envelope);
}

// Copies a well-formed arrival into the caller's buffer, with its right and trailer.
void deliver(const Arrival& arrival, mach_msg_header_t* msg, mach_msg_size_t trailer, mach_port_name_t right_name) {
  size_t carried = arrival.data.size() - sizeof(Envelope);
  // Datagram bytes versus full message size; the difference is the trimmed zeros, refilled by the
  // memset.
  size_t body = message_size(arrival);
  std::memcpy(msg, arrival.data.data() + sizeof(Envelope), carried);
  std::memset(reinterpret_cast<uint8_t*>(msg) + carried, 0, body - carried);
  // Sets the restored size, clears the sender's port names and keeps only the complex bit, so no
  // sender-side name reaches the receiver.
  msg->msgh_size = static_cast<mach_msg_size_t>(body);
  msg->msgh_remote_port = MACH_PORT_NULL;
  msg->msgh_local_port = MACH_PORT_NULL;
  msg->msgh_bits &= MACH_MSGH_BITS_COMPLEX;
  auto* base = reinterpret_cast<uint8_t*>(msg);
  if ((msg->msgh_bits & MACH_MSGH_BITS_COMPLEX) != 0 && body >= sizeof(mach_msg_header_t) + 16 &&
      reinterpret_cast<mach_msg_body_t*>(msg + 1)->msgh_descriptor_count >= 1) {
    // The descriptor follows the 4-byte body count; its name becomes the receiver-side right, or
    // MACH_PORT_NULL when none came, replacing the sender's name.
    auto* descriptor = reinterpret_cast<mach_msg_port_descriptor_t*>(base + sizeof(mach_msg_header_t) + 4);
    descriptor->name = right_name;
    if (right_name != MACH_PORT_NULL) descriptor->disposition = MACH_MSG_TYPE_PORT_SEND;
  } else if (right_name != MACH_PORT_NULL) {
    mach_port_deallocate(mach_task_self(), right_name);  // a right without a descriptor to hold it
  }
  // The trailer goes at the size rounded up to 4: body 30 puts it at 32, so a 52-byte trailer
  // needs 84 bytes, which well_formed checked.
  size_t at = (body + 3) & ~size_t{3};
  write_trailer(base + at, trailer, arrival.uid, arrival.gid, arrival.pid);
}

// Drops one connection into `port`; its peer sees the hang-up.
void drop_inbound_locked(Port& port, const FdPtr& fd) TS_REQUIRES(table_mutex) {
  std::erase_if(port.inbound, [&](const Inbound& in) { return in.fd == fd; });
}

// Drops silent connections 2 seconds or more after admission; one that has sent anything never
// expires.
void expire_silent_locked(Port& port, Clock::time_point now) TS_REQUIRES(table_mutex) {
  std::erase_if(port.inbound, [&](const Inbound& in) { return in.silent && now - in.since >= silent_deadline; });
}

// At the cap the oldest silent connection goes, else the oldest: one that has spoken is a producer
// in its handshake, whose HELLO the receiver may be answering.
void admit_service_connection_locked(Port& port, FdPtr client, Clock::time_point now) TS_REQUIRES(table_mutex) {
  auto from_service = [](const Inbound& in) { return in.from_service; };
  // Only service connections count toward the cap; connections from connect_into_locked are not
  // limited.
  auto held = static_cast<size_t>(std::count_if(port.inbound.begin(), port.inbound.end(), from_service));
  if (held >= max_service_connections) {
    // inbound is in arrival order, so the first match is the oldest.
    auto oldest = std::find_if(port.inbound.begin(), port.inbound.end(),
                               [](const Inbound& in) { return in.from_service && in.silent; });
    if (oldest == port.inbound.end()) oldest = std::find_if(port.inbound.begin(), port.inbound.end(), from_service);
    port.inbound.erase(oldest);
  }
  port.inbound.push_back({std::move(client), true, true, now});
}

// The back-off grows 10, 20, 40 ... 640 ms and then stays at 1 s; a successful accept resets it to
// zero in receive_message.
void accept_failed_locked(Port& port, Clock::time_point now) TS_REQUIRES(table_mutex) {
  port.accept_backoff = port.accept_backoff == Clock::duration{}
                            ? Clock::duration{first_accept_backoff}
                            : std::min<Clock::duration>(port.accept_backoff * 2, last_accept_backoff);
  port.accept_resume = now + port.accept_backoff;
}

// Whether a datagram is one that a sender of this layer makes and that fits the caller's buffer.
bool well_formed(const Arrival& arrival, mach_msg_size_t capacity, mach_msg_size_t trailer) {
  // Rejects cut-off datagrams, more than one descriptor, and anything shorter than envelope plus
  // header.
  if (arrival.truncated || arrival.extra_rights ||
      arrival.data.size() < sizeof(Envelope) + sizeof(mach_msg_header_t)) {
    return false;
  }
  Envelope envelope;
  std::memcpy(&envelope, arrival.data.data(), sizeof envelope);
  size_t carried = arrival.data.size() - sizeof(Envelope);
  // A stated length may not be shorter than what arrived; 0 takes the datagram's own size.
  if (envelope.length != 0 && envelope.length < carried) return false;
  // The rounded size plus trailer must fit the caller's buffer: capacity 80, a 52-byte trailer and
  // a 30-byte message give 32 + 52 = 84, so it fails.
  if (((message_size(arrival) + 3) & ~size_t{3}) + trailer > capacity) return false;
  bool names_right = envelope.right == static_cast<uint32_t>(RightKind::port) ||
                     envelope.right == static_cast<uint32_t>(RightKind::surface);
  // A descriptor needs a port or surface tag; no descriptor needs the none tag.
  return arrival.fd >= 0 ? names_right : envelope.right == static_cast<uint32_t>(RightKind::none);
}

// Each pass snapshots the pollable descriptors under the lock, polls without it, then returns at
// most one message or dead-name notice; accepts and dropped connections just lead to another pass.
mach_msg_return_t receive_message(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t capacity,
                                  mach_port_name_t name, mach_msg_timeout_t timeout) {
  bool bounded = (option & MACH_RCV_TIMEOUT) != 0;
  // The deadline is fixed once, so passes that end in an accept, a drop or an expiry do not extend
  // it.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
  mach_msg_size_t trailer = trailer_size(option);
  for (;;) {
    std::shared_ptr<Port> port;
    std::vector<pollfd> polls;
    std::vector<FdPtr> held;  // keeps every polled number alive
    size_t watch_count = 0;
    size_t listening_index = SIZE_MAX;
    auto wake = Clock::time_point::max();  // a silent connection's deadline or the end of a back-off
    {
      vk::MutexLock lock(table_mutex);
      port = find_locked(name);
      // Checked every pass, so a port whose receive right was removed ends the wait with
      // MACH_RCV_INVALID_NAME.
      if (!port || !port->receive) return MACH_RCV_INVALID_NAME;
      auto now = Clock::now();
      expire_silent_locked(*port, now);
      for (auto& w : port->watches) {
        // Watches ask for no events; poll still reports POLLHUP and POLLERR on them.
        polls.push_back({w.send_fd->fd, 0, 0});
        held.push_back(w.send_fd);
      }
      // Entries below watch_count are watches, then the listening socket if any, then connections
      // in arrival order.
      watch_count = polls.size();
      if (port->listening) {
        // During a back-off the listening socket is left out and the wait ends when accepting may
        // resume.
        if (now >= port->accept_resume) {
          listening_index = polls.size();
          polls.push_back({port->listening->fd, POLLIN, 0});
          held.push_back(port->listening);
        } else {
          wake = port->accept_resume;
        }
      }
      for (auto& in : port->inbound) {
        polls.push_back({in.fd->fd, POLLIN, 0});
        held.push_back(in.fd);
        if (in.silent) wake = std::min(wake, in.since + silent_deadline);
      }
    }
    // Unbounded receives still wake for silent deadlines and back-off ends.
    auto until = bounded ? std::min(wake, deadline) : wake;
    int wait_ms = -1;
    if (until != Clock::time_point::max()) {
      // Rounded up so the wait never ends just short of the target: 1.2 ms left waits 2 ms.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      wait_ms = left < 0 ? 0 : static_cast<int>(left);
    }
    // Hang-ups already pending must not starve behind a long wait.
    int ready = poll(polls.data(), polls.size(), wait_ms);
    // An interrupted poll loops as if it had timed out.
    if (ready < 0 && errno != EINTR) return MACH_RCV_INVALID_NAME;
    if (ready <= 0) {
      // Only the caller's deadline ends the call; a wake for expiry or back-off re-snapshots.
      if (bounded && Clock::now() >= deadline) return MACH_RCV_TIMED_OUT;
      continue;
    }
    // Messages before dead names, so nothing a peer sent before it left is lost.
    for (size_t i = watch_count; i < polls.size(); ++i) {
      if (polls[i].revents == 0) continue;
      const FdPtr& fd = held[i];
      if (i == listening_index) {
        int client = accept4(fd->fd, nullptr, nullptr, SOCK_CLOEXEC);
        vk::MutexLock lock(table_mutex);
        if (client < 0) {
          // Out of descriptors or memory: wait before trying again instead of spinning.
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
            // Transient accept errors retry on the next pass without a back-off.
            accept_failed_locked(*port, Clock::now());
          }
          continue;
        }
        // A successful accept ends any back-off.
        port->accept_backoff = {};
        // Connections from another user are closed at once.
        if (!peer_is_same_user(client)) {
          ::close(client);
          continue;
        }
        // Set so the connection's datagrams carry credentials for the uid check.
        set_passcred(client);
        admit_service_connection_locked(*port, std::make_shared<Fd>(client), Clock::now());
        continue;
      }
      Arrival arrival;
      // A hang-up or error without POLLIN reads as end of stream.
      int got = (polls[i].revents & POLLIN) != 0 ? read_one(fd->fd, capacity + sizeof(Envelope), arrival) : 0;
      if (got < 0) continue;
      if (got == 0 || arrival.uid != getuid() || !well_formed(arrival, capacity, trailer)) {
        // The peer left, is a stranger, or sent what no sender here makes: only its connection ends.
        if (arrival.fd >= 0) ::close(arrival.fd);
        vk::MutexLock lock(table_mutex);
        drop_inbound_locked(*port, fd);
        continue;
      }
      Envelope envelope;
      std::memcpy(&envelope, arrival.data.data(), sizeof envelope);
      mach_port_name_t right_name = MACH_PORT_NULL;
      {
        vk::MutexLock lock(table_mutex);
        for (auto& in : port->inbound) {
          // The first valid message ends the connection's silence, so it no longer expires and is
          // evicted last at the cap.
          if (in.fd == fd) in.silent = false;
        }
        if (arrival.fd >= 0) {
          // An arrived descriptor becomes a new name with one send reference and no receive right,
          // filed by its envelope tag.
          auto right = std::make_shared<Port>();
          right->send_refs = 1;
          auto owned = std::make_shared<Fd>(arrival.fd);
          if (envelope.right == static_cast<uint32_t>(RightKind::surface)) {
            right->surface = owned;
          } else {
            right->send_fd = owned;
          }
          right_name = insert_locked(right);
        }
      }
      // deliver runs outside the lock; it may call mach_port_deallocate, which takes the lock
      // itself.
      deliver(arrival, msg, trailer, right_name);
      return MACH_MSG_SUCCESS;
    }
    // Reached only when no connection delivered a message this pass.
    for (size_t i = 0; i < watch_count; ++i) {
      if ((polls[i].revents & (POLLHUP | POLLERR)) == 0) continue;
      mach_port_name_t dead = MACH_PORT_NULL;
      {
        vk::MutexLock lock(table_mutex);
        for (auto it = port->watches.begin(); it != port->watches.end(); ++it) {
          // Looked up by descriptor, since the watch may have been replaced or cancelled while
          // unlocked; then dead stays null and the hang-up is ignored.
          if (it->send_fd == held[i]) {
            dead = it->name;
            port->watches.erase(it);
            break;
          }
        }
      }
      if (dead == MACH_PORT_NULL) continue;
      // Dead-name notice: header, 8 zero bytes, then the 4-byte dead name.
      constexpr mach_msg_size_t notice = sizeof(mach_msg_header_t) + 8 + 4;
      if (capacity < notice + trailer) return MACH_RCV_TOO_LARGE;
      std::memset(msg, 0, notice);
      msg->msgh_size = notice;
      msg->msgh_id = MACH_NOTIFY_DEAD_NAME;
      std::memcpy(reinterpret_cast<uint8_t*>(msg) + sizeof(mach_msg_header_t) + 8, &dead, 4);
      // The notice's trailer names this process as sender.
      write_trailer(reinterpret_cast<uint8_t*>(msg) + notice, trailer, getuid(), getgid(),
                    static_cast<uint32_t>(getpid()));
      return MACH_MSG_SUCCESS;
    }
  }
}

}  // namespace

// Builds the abstract address "zs.<uid>.<name>", so each user's names are apart. Example: uid 1000
// and "x" give 9 bytes and a length of offsetof(sun_path) + 10. A path too long for sun_path with
// its leading NUL yields length 0, which callers treat as failure.
sockaddr_un service_address(const char* name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = "zs." + std::to_string(getuid()) + "." + name;
  if (path.size() + 1 > sizeof address.sun_path) {
    length = 0;
    return address;
  }
  std::memcpy(address.sun_path + 1, path.data(), path.size());  // abstract: leading NUL
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return address;
}

// Wraps a surface descriptor in a new name with one send reference; it travels as
// RightKind::surface and is released by mach_port_deallocate.
mach_port_name_t insert_surface_right(FdPtr memfd) {
  auto port = std::make_shared<Port>();
  vk::MutexLock lock(table_mutex);
  port->send_refs = 1;
  port->surface = std::move(memfd);
  return insert_locked(port);
}

// Null for an unknown name or one without a surface.
FdPtr surface_fd(mach_port_name_t name) {
  vk::MutexLock lock(table_mutex);
  auto port = find_locked(name);
  return port ? port->surface : nullptr;
}

}  // namespace compat

using namespace compat;

// The task argument is ignored by every function here.
mach_port_t mach_task_self() { return 1; }

// Only receive rights can be allocated; the new name has no connections until a send or a
// bootstrap registration opens them.
kern_return_t mach_port_allocate(mach_port_t, mach_port_right_t right, mach_port_name_t* name) {
  if (right != MACH_PORT_RIGHT_RECEIVE || name == nullptr) return KERN_INVALID_VALUE;
  if (take_fault(failing_port_allocations)) return KERN_RESOURCE_SHORTAGE;
  auto port = std::make_shared<Port>();
  vk::MutexLock lock(table_mutex);
  port->receive = true;
  *name = insert_locked(port);
  return KERN_SUCCESS;
}

kern_return_t mach_port_insert_right(mach_port_t, mach_port_name_t name, mach_port_t poly,
                                     mach_msg_type_name_t poly_poly) {
  vk::MutexLock lock(table_mutex);
  auto port = find_locked(name);
  if (!port) return KERN_INVALID_NAME;
  // Only MAKE_SEND on the port's own name is accepted; it only counts a reference, and the
  // connection opens on the first send.
  if (poly != name || poly_poly != MACH_MSG_TYPE_MAKE_SEND || !port->receive) return KERN_INVALID_RIGHT;
  ++port->send_refs;
  return KERN_SUCCESS;
}

kern_return_t mach_port_deallocate(mach_port_t, mach_port_name_t name) {
  vk::MutexLock lock(table_mutex);
  auto port = find_locked(name);
  if (!port) return KERN_INVALID_NAME;
  // Fails on a receive-only name, so a receive right is never removed here.
  if (port->send_refs == 0) return KERN_INVALID_RIGHT;
  drop_send_ref_locked(name, *port);
  return KERN_SUCCESS;
}

kern_return_t mach_port_mod_refs(mach_port_t, mach_port_name_t name, mach_port_right_t right, mach_port_delta_t delta) {
  vk::MutexLock lock(table_mutex);
  auto port = find_locked(name);
  if (!port) return KERN_INVALID_NAME;
  if (right != MACH_PORT_RIGHT_RECEIVE || delta != -1 || !port->receive) return KERN_INVALID_RIGHT;
  // Closing every receiving end is what peers see as this port's death.
  port->receive = false;
  port->inbound.clear();
  port->listening.reset();
  port->watches.clear();
  // The self-connection goes too; while send references keep the entry, sends to it get
  // MACH_SEND_INVALID_DEST.
  port->send_fd.reset();
  if (port->send_refs == 0) table.erase(name);
  return KERN_SUCCESS;
}

// Arms a dead-name watch on a remote send right: the receive right `notify` gets
// MACH_NOTIFY_DEAD_NAME when the peer closes the connection behind `name`.
kern_return_t mach_port_request_notification(mach_port_t, mach_port_name_t name, mach_msg_id_t msgid,
                                             mach_port_mscount_t, mach_port_t notify, mach_msg_type_name_t,
                                             mach_port_t* previous) {
  if (msgid != MACH_NOTIFY_DEAD_NAME) return KERN_INVALID_VALUE;
  vk::MutexLock lock(table_mutex);
  auto watched = find_locked(name);
  if (!watched || !watched->send_fd || watched->receive) return KERN_INVALID_RIGHT;
  if (previous != nullptr) *previous = MACH_PORT_NULL;  // send-once rights are not modelled
  // Any earlier watch on this name, on any port, is removed first, so a name has at most one;
  // notify MACH_PORT_NULL only cancels.
  for (auto& [other_name, other] : table) {
    std::erase_if(other->watches, [&](const Watch& w) { return w.name == name; });
  }
  if (notify == MACH_PORT_NULL) return KERN_SUCCESS;
  auto target = find_locked(notify);
  if (!target || !target->receive) return KERN_INVALID_RIGHT;
  target->watches.push_back({name, watched->send_fd});
  return KERN_SUCCESS;
}

// Send then receive in the same buffer; a failed send skips the receive, and with neither flag
// nothing happens.
mach_msg_return_t mach_msg(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t send_size,
                           mach_msg_size_t rcv_size, mach_port_name_t rcv_name, mach_msg_timeout_t timeout,
                           mach_port_name_t) {
  if ((option & MACH_SEND_MSG) != 0) {
    mach_msg_return_t sent = send_message(msg, option, send_size, timeout);
    if (sent != MACH_MSG_SUCCESS || (option & MACH_RCV_MSG) == 0) return sent;
  }
  if ((option & MACH_RCV_MSG) != 0) return receive_message(msg, option, rcv_size, rcv_name, timeout);
  return MACH_MSG_SUCCESS;
}

// Releases the one right a received message can carry and clears its name, so a second destroy
// does nothing.
void mach_msg_destroy(mach_msg_header_t* msg) {
  if ((msg->msgh_bits & MACH_MSGH_BITS_COMPLEX) == 0 || msg->msgh_size < sizeof(mach_msg_header_t) + 16) return;
  auto* body = reinterpret_cast<mach_msg_body_t*>(msg + 1);
  if (body->msgh_descriptor_count < 1) return;
  auto* descriptor = reinterpret_cast<mach_msg_port_descriptor_t*>(body + 1);
  if (descriptor->name != MACH_PORT_NULL) {
    mach_port_deallocate(mach_task_self(), descriptor->name);
    descriptor->name = MACH_PORT_NULL;
  }
}

// Reads the pid where write_trailer stores it.
pid_t audit_token_to_pid(audit_token_t token) { return static_cast<pid_t>(token.val[5]); }

kern_return_t bootstrap_register(mach_port_t, char* name, mach_port_t service_port) {
  socklen_t length = 0;
  sockaddr_un address = service_address(name, length);
  if (length == 0) return KERN_INVALID_ARGUMENT;
  vk::MutexLock lock(table_mutex);
  if (service_port == MACH_PORT_NULL) {
    // Unregister: find the port listening under this name and close it.
    for (auto& [port_name, port] : table) {
      if (!port->listening) continue;
      sockaddr_un bound{};
      socklen_t bound_length = sizeof bound;
      // Matches by the bound abstract address; succeeds even when nothing was registered.
      if (getsockname(port->listening->fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0 &&
          bound_length == length && std::memcmp(&bound, &address, length) == 0) {
        port->listening.reset();
      }
    }
    return BOOTSTRAP_SUCCESS;
  }
  auto port = find_locked(service_port);
  if (!port || !port->receive) return KERN_INVALID_RIGHT;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return KERN_RESOURCE_SHORTAGE;
  auto listening = std::make_shared<Fd>(fd);
  set_passcred(fd);
  // EADDRINUSE means some socket, in this or another process, already holds the name.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return errno == EADDRINUSE ? BOOTSTRAP_NAME_IN_USE : KERN_FAILURE;
  }
  if (::listen(fd, 64) != 0) return KERN_FAILURE;
  // Replaces any earlier registration of this port; clients wait in the backlog of 64 until
  // receive_message accepts them.
  port->listening = listening;
  return BOOTSTRAP_SUCCESS;
}

// Returns a new send-only name for a connection to a registered service, which treats it as silent
// until its first message and may close it after 2 seconds.
kern_return_t bootstrap_look_up(mach_port_t, const char* name, mach_port_t* service_port) {
  socklen_t length = 0;
  sockaddr_un address = service_address(name, length);
  if (length == 0) return BOOTSTRAP_UNKNOWN_SERVICE;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return KERN_RESOURCE_SHORTAGE;
  auto connected = std::make_shared<Fd>(fd);
  set_passcred(fd);
  // A service whose queue is full waits briefly for room and is then reported busy, never for
  // long: the caller decides, against its own time-out, whether to try again.
  timeval busy_wait{0, busy_look_up_wait_us};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &busy_wait, sizeof busy_wait);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    // EAGAIN after SO_SNDTIMEO means the backlog stayed full; any other failure, such as no
    // listener, is an unknown service.
    return errno == EAGAIN || errno == EINTR ? KERN_OPERATION_TIMED_OUT : BOOTSTRAP_UNKNOWN_SERVICE;
  }
  // Every later use of the socket polls first.
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 || !peer_is_same_user(fd)) {
    // Also refuses a service run by another user.
    return BOOTSTRAP_UNKNOWN_SERVICE;
  }
  auto port = std::make_shared<Port>();
  vk::MutexLock lock(table_mutex);
  port->send_refs = 1;
  port->send_fd = connected;
  *service_port = insert_locked(port);
  return BOOTSTRAP_SUCCESS;
}
