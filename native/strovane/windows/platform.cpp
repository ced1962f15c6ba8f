// The Windows transport entry points, process identity, random names and handle comparison.
#include <windows.h>
#include <bcrypt.h>

#include "pipe_transport.hpp"
#include "platform.hpp"
#include "win_system.hpp"

namespace zyr_strovane {

// The endpoint's name becomes the pipe name; the listener is returned through its base type.
vk::Result<std::unique_ptr<Listener>> listen(Endpoint& endpoint, uint32_t first_packet_timeout_ms) {
  VK_TRY_ASSIGN(std::unique_ptr<PipeListener> listener, PipeListener::open(endpoint.name, first_packet_timeout_ms));
  return std::unique_ptr<Listener>(std::move(listener));
}

vk::Result<std::unique_ptr<Channel>> connect_channel(const Endpoint& endpoint, const CancelPredicate* cancelled) {
  VK_TRY_ASSIGN(std::unique_ptr<PipeChannel> channel, PipeChannel::open(endpoint, cancelled));
  return std::unique_ptr<Channel>(std::move(channel));
}

uint32_t process_id() { return static_cast<uint32_t>(GetCurrentProcessId()); }

// A resource is a handle duplicated into this process; 0 means none, and nothing is closed for it.
void release_resource(uintptr_t resource) {
  if (resource != 0) CloseHandle(reinterpret_cast<HANDLE>(resource));
}

namespace {

LONG system_random(PUCHAR bytes, ULONG count) {
  // A null algorithm handle with BCRYPT_USE_SYSTEM_PREFERRED_RNG uses the system's preferred
  // generator.
  return BCryptGenRandom(nullptr, bytes, count, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
}

}  // namespace

// The source is a parameter so that a failing generator can be passed in; any nonzero status
// fails, and otherwise the 32 bytes come back as lower-case hex.
vk::Result<std::string> token_from(RandomSource source) {
  unsigned char bytes[32];
  if (LONG status = source(bytes, sizeof bytes); status != 0) {
    return vk::ntstatus_error(status, "Cannot generate render authentication secret");
  }
  return lower_hex(bytes, sizeof bytes);
}

vk::Result<std::string> token() { return token_from(system_random); }

CompareObjectHandlesCall compare_object_handles() {
  // Looked up once, in a thread-safe static initialisation; a missing module or export leaves a
  // null pointer for every later call.
  static const CompareObjectHandlesCall call = [] {
    HMODULE kernelbase = GetModuleHandleW(L"KernelBase.dll");
    // LOAD_LIBRARY_SEARCH_SYSTEM32 restricts the load to the system directory.
    if (kernelbase == nullptr) kernelbase = LoadLibraryExW(L"KernelBase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (kernelbase == nullptr) return CompareObjectHandlesCall{};
    return reinterpret_cast<CompareObjectHandlesCall>(
        reinterpret_cast<void*>(GetProcAddress(kernelbase, "CompareObjectHandles")));
  }();
  return call;
}

bool same_object(HANDLE first, HANDLE second, CompareObjectHandlesCall compare) {
  // Without the function, or with a null handle, the answer is false, so an unknown result reads
  // as different objects.
  return compare != nullptr && first != nullptr && second != nullptr && compare(first, second) != FALSE;
}

std::string endpoint_name(const std::string& random_part) { return "\\\\.\\pipe\\zyr-render-" + random_part; }

}  // namespace zyr_strovane
