// The Windows transport entry points, process identity and random names.
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "pipe_transport.hpp"
#include "platform.hpp"

namespace zyr_strovane {

std::unique_ptr<Listener> listen(Endpoint& endpoint, uint32_t first_packet_timeout_ms) {
  return std::make_unique<PipeListener>(endpoint.name, first_packet_timeout_ms);
}

std::unique_ptr<Channel> connect_channel(const Endpoint& endpoint, const CancelPredicate* cancelled) {
  return std::make_unique<PipeChannel>(endpoint, cancelled);
}

uint32_t process_id() { return static_cast<uint32_t>(GetCurrentProcessId()); }

void release_resource(uintptr_t resource) {
  if (resource != 0) CloseHandle(reinterpret_cast<HANDLE>(resource));
}

std::string token() {
  unsigned char bytes[32];
  if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    throw std::runtime_error("Cannot generate render authentication secret");
  }
  return lower_hex(bytes, sizeof bytes);
}

std::string endpoint_name(const std::string& random_part) { return "\\\\.\\pipe\\zyr-render-" + random_part; }

}  // namespace zyr_strovane
