// Misbehaving peers of a receiver: what a process of the same user can send to its service name
// without going through the transport, and a surface whose header lies about its size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zyr_strovane::test {

// A non-blocking connection straight to the service socket of `name`, trying up to `attempts`
// times a millisecond apart while its backlog is full; -1 when there is none.
int raw_service_connection(const std::string& name, int attempts = 1);
// One datagram larger than any message the transport makes.
bool send_oversized(const std::string& name);
// A message-sized datagram carrying `count` descriptors.
bool send_descriptors(const std::string& name, int count);
// A datagram of `size` bytes (envelope included) whose envelope claims a message of `length`
// bytes. Returns its connection, which the caller closes; -1 when it could not be sent.
int send_with_length(const std::string& name, size_t size, uint32_t length);
// `count` connections that never say anything; the caller closes them.
std::vector<int> idle_connections(const std::string& name, size_t count);
// True once the peer has hung up on `fd` (a closed connection), waiting up to `ms`.
bool hung_up(int fd, int ms);
// A surface whose recorded height is `claimed_height` while its memory holds `alloc_size` bytes.
// Returns an owned resource value.
uintptr_t forged_surface(uint32_t width, uint32_t claimed_height, uint32_t row_bytes, uint64_t alloc_size);

}  // namespace zyr_strovane::test
