/*
 * Sends hand-made datagrams straight to a receiver's service socket, bypassing the transport, and
 * forges a surface whose header height disagrees with its memory. raw_service_connection opens
 * each non-blocking seqpacket connection and retries while the listener's backlog is full.
 * send_datagram_on builds one zero-filled datagram with an optional length word and passed
 * descriptors, and the public senders choose its size. hung_up tells a closed connection from a
 * quiet one. forged_surface rewrites the height in a real surface's shared memory, then looks the
 * surface up again.
 */
#include "hostile.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "compat/iosurface.h"
#include "mach_transport.hpp"
#include "ports.hpp"
#include "test_support.hpp"

namespace zyr_strovane::test {

int raw_service_connection(const std::string& name, int attempts) {
  socklen_t length = 0;
  sockaddr_un address = compat::service_address(name.c_str(), length);
  // No connection is attempted when service_address returned a zero length.
  for (int attempt = 0; attempt < attempts && length != 0; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
    ::close(fd);
    // Only EAGAIN is retried; any other connect error ends the loop and returns -1.
    if (errno != EAGAIN) break;
    usleep(1000);  // the backlog is full: the listener has not caught up yet
  }
  return -1;
}

namespace {

constexpr int patient = 2000;  // attempts a millisecond apart

// Sends and returns the connection, or -1.
int send_datagram_on(const std::string& name, size_t size, int descriptors, uint32_t length = 0) {
  int fd = raw_service_connection(name, patient);
  if (fd < 0) return -1;
  std::vector<uint8_t> data(size, 0);
  // Bytes 4 to 7 hold the claimed length and everything else stays zero; a datagram under 8 bytes
  // carries no length.
  if (size >= 8) std::memcpy(data.data() + 4, &length, sizeof length);  // the envelope's length
  iovec part{data.data(), data.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  std::vector<int> sent;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * static_cast<size_t>(descriptors)));
  if (descriptors > 0) {
    // Each descriptor is a fresh /dev/null opened read-only. SCM_RIGHTS gives the receiver its own
    // copies, so the sender closes these once sendmsg returns.
    for (int i = 0; i < descriptors; ++i) sent.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * sent.size());
    std::memcpy(CMSG_DATA(c), sent.data(), sizeof(int) * sent.size());
  }
  pollfd p{fd, POLLOUT, 0};
  // Waits up to 1 s for room and counts success only if sendmsg took the whole datagram.
  // MSG_NOSIGNAL turns a hung-up peer into an error rather than SIGPIPE.
  bool ok = poll(&p, 1, 1000) == 1 && sendmsg(fd, &header, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  for (int d : sent) ::close(d);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_datagram(const std::string& name, size_t size, int descriptors) {
  int fd = send_datagram_on(name, size, descriptors);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

}  // namespace

bool send_oversized(const std::string& name) { return send_datagram(name, sizeof(MachMessage) + 4096, 0); }

bool send_descriptors(const std::string& name, int count) {
  // Eight envelope bytes followed by one message's worth, so only the attached descriptors are out
  // of place.
  return send_datagram(name, 8 + mach_message_size, count);  // the layer's envelope, then a message
}

int send_with_length(const std::string& name, size_t size, uint32_t length) {
  return send_datagram_on(name, size, 0, length);
}

std::vector<int> idle_connections(const std::string& name, size_t count) {
  std::vector<int> fds;
  for (size_t i = 0; i < count; ++i) {
    int fd = raw_service_connection(name, patient);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  return fds;
}

bool hung_up(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char byte;
  // A timeout gives false. POLLHUP, POLLERR or a recv of 0 bytes (orderly shutdown) means closed;
  // pending data means the peer is still there.
  return (p.revents & (POLLHUP | POLLERR)) != 0 || recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

uintptr_t forged_surface(uint32_t width, uint32_t claimed_height, uint32_t row_bytes, uint64_t alloc_size) {
  // A genuine one-row surface, so its memory and header agree until the height is rewritten.
  uintptr_t honest = make_surface(width, 1, row_bytes, alloc_size);
  if (honest == 0) return 0;
  mach_port_t port = IOSurfaceCreateMachPort(reinterpret_cast<IOSurfaceRef>(honest));
  CFRelease(reinterpret_cast<CFTypeRef>(honest));
  compat::FdPtr memfd = compat::surface_fd(port);
  // The surface header's third field is its height; the seals fix only the size.
  bool written = memfd && pwrite(memfd->fd, &claimed_height, sizeof claimed_height, 8) == sizeof claimed_height;
  // Looking the surface up again after the write yields one that reports the claimed height; any
  // failed step returns 0.
  IOSurfaceRef forged = written ? IOSurfaceLookupFromMachPort(port) : nullptr;
  mach_port_deallocate(mach_task_self(), port);
  return reinterpret_cast<uintptr_t>(forged);
}

}  // namespace zyr_strovane::test
