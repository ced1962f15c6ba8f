// Test-only module: reads the pixels of a surface that a receiver in this process delivered,
// given the frame's eight-byte handle, so tests and benchmarks can check what arrived.
// readSurface(handle, offset, length) -> Buffer with a copy of those bytes.
#define NAPI_VERSION 8
#include <node_api.h>

#include <cstring>

#include "compat/iosurface.h"

namespace {

// All three arguments are checked in one condition: exactly three, an eight-byte Buffer as the
// handle, and offset and length that read as numbers and are not negative. Any failure throws the
// same TypeError, which names the expected call.
napi_value read_surface(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value argv[3];
  void* data = nullptr;
  size_t length = 0;
  double offset = 0, count = 0;
  bool is_buffer = false;
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc != 3 ||
      napi_is_buffer(env, argv[0], &is_buffer) != napi_ok || !is_buffer ||
      napi_get_buffer_info(env, argv[0], &data, &length) != napi_ok || length != 8 ||
      napi_get_value_double(env, argv[1], &offset) != napi_ok || napi_get_value_double(env, argv[2], &count) != napi_ok ||
      offset < 0 || count < 0) {
    napi_throw_type_error(env, nullptr, "readSurface(handle, offset, length)");
    return nullptr;
  }
  uint64_t handle;
  // memcpy reads the handle without needing the Buffer's bytes to be aligned. The bytes are taken
  // in host order as the surface pointer's value.
  std::memcpy(&handle, data, sizeof handle);
  auto surface = reinterpret_cast<IOSurfaceRef>(static_cast<uintptr_t>(handle));
  // Fractional offsets or lengths are truncated toward zero.
  auto from = static_cast<size_t>(offset), n = static_cast<size_t>(count);
  // The check is written as n > size - from, after from <= size, so the sum cannot overflow.
  // Example: size 4096, from 4000, n 200 gives 200 > 96, so a RangeError is thrown. A failed lock
  // is reported with the same error.
  if (surface == nullptr || from > IOSurfaceGetAllocSize(surface) || n > IOSurfaceGetAllocSize(surface) - from ||
      IOSurfaceLock(surface, 0, nullptr) != kIOReturnSuccess) {
    napi_throw_range_error(env, nullptr, "outside the surface");
    return nullptr;
  }
  void* copy = nullptr;
  napi_value result = nullptr;
  // If the Buffer cannot be created, nothing is copied and result stays null. The surface is still
  // unlocked below.
  if (napi_create_buffer(env, n, &copy, &result) == napi_ok) {
    std::memcpy(copy, static_cast<const uint8_t*>(IOSurfaceGetBaseAddress(surface)) + from, n);
  }
  IOSurfaceUnlock(surface, 0, nullptr);
  return result;
}

}  // namespace

extern "C" {
// Reports the same Node-API version 8 that NAPI_VERSION selects.
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() { return 8; }
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  napi_property_descriptor method = {"readSurface", nullptr, read_surface, nullptr, nullptr, nullptr, napi_default, nullptr};
  napi_define_properties(env, exports, 1, &method);
  return exports;
}
}
