// The producer's shared surfaces: BGRA surfaces of exactly the granted byte size, written from
// the CPU. There is no graphics device and no keyed mutex here.
#include <unistd.h>

#include <cstring>

#include "system.hpp"
#include "parallel_copy.hpp"
#include "producer.hpp"

namespace zyr_strovane {
namespace {

constexpr uint32_t bgra = 0x42475241;

// The surface's native field holds the IOSurfaceRef that create_surface_resource stored; no retain
// is taken here, so the result is only valid while the surface still holds it.
IOSurfaceRef surface_of(const zyr_strovane_surface& surface) { return static_cast<IOSurfaceRef>(surface.native); }

// The dictionary's type callbacks retain the number when it is set, so the local reference from
// CFNumberCreate is released right away.
void set_number(CFMutableDictionaryRef dictionary, CFStringRef key, int64_t value) {
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
  CFDictionarySetValue(dictionary, key, number);
  CFRelease(number);
}

}  // namespace

// Any non-null device is refused, because surfaces on this path are written from the CPU; the
// HELLO then carries transferable_tx and producer_local_handles.
vk::Result<void> producer_hello(zyr_strovane_client&, void* device, Packet& hello) {
  if (device != nullptr) return vk::error("IOSurface producer does not accept a graphics device");
  hello.flags = transferable_tx | producer_local_handles;
  return {};
}

void release_producer_device(zyr_strovane_client&) {}

// The row is aligned to IOSurface's row rule, the total to its allocation rule, and the result
// rounded up to whole pages. With a 4096-byte page, an aligned size of 4097 gives (4097 + 4095) /
// 4096 * 4096 = 8192.
uint64_t surface_request_bytes(uint32_t width, uint32_t height) {
  uint64_t row = IOSurfaceAlignProperty(kIOSurfaceBytesPerRow, size_t{width} * 4);
  uint64_t size = IOSurfaceAlignProperty(kIOSurfaceAllocSize, static_cast<size_t>(row * height));
  auto page = static_cast<uint64_t>(getpagesize());
  return (size + page - 1) / page * page;
}

// surface.bytes is passed in as the allocation size, then stride and bytes are read back from the
// surface that was made. If the dictionary or the surface cannot be made, native is left unchanged
// and an error is returned.
vk::Result<void> create_surface_resource(zyr_strovane_surface& surface) {
  CFMutableDictionaryRef properties =
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  IOSurfaceRef made = nullptr;
  if (properties != nullptr) {
    set_number(properties, kIOSurfaceWidth, surface.width);
    set_number(properties, kIOSurfaceHeight, surface.height);
    set_number(properties, kIOSurfaceAllocSize, static_cast<int64_t>(surface.bytes));
    set_number(properties, kIOSurfaceBytesPerElement, 4);
    set_number(properties, kIOSurfacePixelFormat, bgra);
    made = IOSurfaceCreate(properties);
    CFRelease(properties);
  }
  if (made == nullptr) return vk::error("IOSurface allocation failed");
  surface.native = made;
  surface.stride = static_cast<uint32_t>(IOSurfaceGetBytesPerRow(made));
  surface.bytes = IOSurfaceGetAllocSize(made);
  return {};
}

// Copies width * 4 bytes per row over height rows between the source stride and the surface's own
// row stride. A null base address still unlocks before the error, so the lock is never left held.
// The last argument is unused.
vk::Result<void> upload_bgra(zyr_strovane_surface& surface, const uint8_t* pixels, size_t stride, uint32_t) {
  IOSurfaceRef target = surface_of(surface);
  if (target == nullptr) return vk::error("Strovane surface has no memory to write");
  if (IOSurfaceLock(target, 0, nullptr) != kIOReturnSuccess) return vk::error("Cannot lock strovane surface for writing");
  auto* base = static_cast<uint8_t*>(IOSurfaceGetBaseAddress(target));
  size_t row_bytes = size_t{surface.width} * 4;
  size_t target_stride = IOSurfaceGetBytesPerRow(target);
  if (base != nullptr) copy_rows(base, target_stride, pixels, stride, row_bytes, surface.height);
  if (IOSurfaceUnlock(target, 0, nullptr) != kIOReturnSuccess) return vk::error("Cannot unlock strovane surface after writing");
  if (base == nullptr) return vk::error("Strovane surface has no memory to write");
  return {};
}

// Drops the reference that IOSurfaceCreate gave and clears native, so a second call does nothing.
void destroy_surface_resource(zyr_strovane_surface& surface) {
  if (surface.native != nullptr) CFRelease(surface_of(surface));
  surface.native = nullptr;
}

// The resource handle is the IOSurfaceRef pointer value itself, and zero when no surface exists.
uintptr_t surface_resource(const zyr_strovane_surface& surface) { return reinterpret_cast<uintptr_t>(surface.native); }

}  // namespace zyr_strovane

extern "C" {

void* zyr_strovane_surface_native(zyr_strovane_surface* surface) {
  return surface == nullptr ? nullptr : surface->native;
}
// This path has no shared handle, keyed mutex or device, so these three always return null.
void* zyr_strovane_surface_shared_handle(zyr_strovane_surface*) { return nullptr; }
void* zyr_strovane_surface_keyed_mutex(zyr_strovane_surface*) { return nullptr; }
void* zyr_strovane_device(zyr_strovane_client*) { return nullptr; }

}  // extern "C"
