// The scripted peer's surfaces on Windows: an event stands in for a texture, which the receiver
// cannot open as one (Direct3D 11 textures shared between processes do not run under wine).
#include <windows.h>

#include "test_support.hpp"

namespace zyr_strovane::test {

uintptr_t make_surface(uint32_t, uint32_t, uint32_t, uint64_t, uint32_t, uint32_t) {
  return reinterpret_cast<uintptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

}  // namespace zyr_strovane::test
