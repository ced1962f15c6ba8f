#include "test_support.hpp"

#include "compat/iosurface.h"

namespace zyr_strovane::test {

uintptr_t make_surface(uint32_t width, uint32_t height, uint32_t row_bytes, uint64_t alloc_size,
                       uint32_t pixel_format, uint32_t bytes_per_element) {
  CFMutableDictionaryRef properties =
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  auto set = [&](CFStringRef key, int64_t value) {
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
    CFDictionarySetValue(properties, key, number);
    CFRelease(number);
  };
  set(kIOSurfaceWidth, width);
  set(kIOSurfaceHeight, height);
  set(kIOSurfaceBytesPerRow, row_bytes);
  set(kIOSurfaceBytesPerElement, bytes_per_element);
  set(kIOSurfacePixelFormat, pixel_format);
  set(kIOSurfaceAllocSize, static_cast<int64_t>(alloc_size != 0 ? alloc_size : uint64_t{row_bytes} * height));
  IOSurfaceRef surface = IOSurfaceCreate(properties);
  CFRelease(properties);
  return reinterpret_cast<uintptr_t>(surface);
}

}  // namespace zyr_strovane::test
