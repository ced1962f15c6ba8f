// Surface operations of the receiver on shared surfaces: no adapters, no keyed mutexes.
#include <cstdlib>

#include "system.hpp"
#include "gpu_ops.hpp"
#include "platform.hpp"

namespace zyr_strovane {

namespace {
constexpr uint32_t bgra = 0x42475241;
const char* const adapter_name = "IOSurface";
}  // namespace

void release_resource(uintptr_t resource) {
  if (resource != 0) CFRelease(reinterpret_cast<CFTypeRef>(resource));
}

std::string resource_adapter(uintptr_t) { return adapter_name; }
std::string device_adapter(void*) { return adapter_name; }

vk::Result<SourceTexture> resource_dimensions(uintptr_t resource, uint32_t width, uint32_t height, uint32_t stride,
                                              std::chrono::steady_clock::time_point) {
  auto surface = reinterpret_cast<IOSurfaceRef>(resource);
  // The rows must also fit the memory: whoever reads the frame trusts width, height and stride.
  if (surface == nullptr || IOSurfaceGetWidth(surface) != width || IOSurfaceGetHeight(surface) != height ||
      IOSurfaceGetBytesPerRow(surface) != stride || IOSurfaceGetBytesPerElement(surface) != 4 ||
      IOSurfaceGetPixelFormat(surface) != bgra || uint64_t{stride} < uint64_t{width} * 4 ||
      uint64_t{stride} * height > IOSurfaceGetAllocSize(surface)) {
    return vk::error("IOSurface format or dimensions differ");
  }
  return SourceTexture{adapter_name, false};
}

uint64_t resource_bytes(uintptr_t resource) {
  return resource == 0 ? 0 : IOSurfaceGetAllocSize(reinterpret_cast<IOSurfaceRef>(resource));
}

void clear_validation_device() {}

// Surfaces have no adapters: the receiver has one path and no GPU steps.
std::shared_ptr<GpuOps> platform_gpu_ops() { return nullptr; }

vk::Result<std::string> token() {
  unsigned char bytes[32];
  arc4random_buf(bytes, sizeof bytes);
  return lower_hex(bytes, sizeof bytes);
}

std::string endpoint_name(const std::string& random_part) { return "ai.halvorin.render." + random_part; }

}  // namespace zyr_strovane
