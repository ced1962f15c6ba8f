/*
 * Supplies the test programs' allocator and a per-thread counter that FailingAllocations raises
 * and lowers, so each operator new on that thread throws std::bad_alloc while one lives. Under a
 * sanitizer the allocator is left out, and allocation_failures_available reports false so tests
 * can skip. make_surface builds an IOSurface from a property dictionary and returns its reference
 * as an integer.
 */
#include "test_support.hpp"

#include <cstdlib>
#include <new>

#include "compat/iosurface.h"

namespace {
// Per thread, so failures forced on one thread never reach another; nested FailingAllocations
// simply count higher.
thread_local int failing_allocations = 0;
}

// The test programs' allocator, so a test can make one thread run out of memory. A sanitizer's
// runtime brings its own operator new, which cannot be replaced next to it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define STROVANE_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifndef STROVANE_SANITIZER_ALLOCATOR
void* operator new(std::size_t bytes) {
  if (failing_allocations > 0) throw std::bad_alloc();
  // A zero-byte request asks malloc for one byte; a null result still throws.
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
// Every delete form uses free, matching the malloc in operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace zyr_strovane::test {

#ifdef STROVANE_SANITIZER_ALLOCATOR
bool allocation_failures_available() { return false; }
#else
bool allocation_failures_available() { return true; }
#endif

FailingAllocations::FailingAllocations() { ++failing_allocations; }
FailingAllocations::~FailingAllocations() { --failing_allocations; }

uintptr_t make_surface(uint32_t width, uint32_t height, uint32_t row_bytes, uint64_t alloc_size,
                       uint32_t pixel_format, uint32_t bytes_per_element) {
  // With alloc_size zero the size is row_bytes * height, in 64 bits: 40 * 3 gives 120.
  CFMutableDictionaryRef properties =
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  auto set = [&](CFStringRef key, int64_t value) {
    // The dictionary retains each number, so the local reference is released at once.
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
  // The properties are needed only for creation; the caller owns the returned surface.
  CFRelease(properties);
  return reinterpret_cast<uintptr_t>(surface);
}

}  // namespace zyr_strovane::test
