// Our Linux stand-in for the IOSurface and CoreFoundation calls that macos/ and the test peer
// use. A surface is a sealed memfd (it can neither shrink nor grow once made) whose first page
// records width, height, row bytes, bytes per element, pixel format and allocation size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compat/mach.h"

using CFTypeRef = const void*;
using CFIndex = long;
using CFAllocatorRef = const void*;
struct CompatString;
struct CompatNumber;
struct CompatDictionary;
struct CompatSurface;
using CFStringRef = const CompatString*;
using CFNumberRef = const CompatNumber*;
using CFDictionaryRef = const CompatDictionary*;
using CFMutableDictionaryRef = CompatDictionary*;
using IOSurfaceRef = CompatSurface*;
using IOReturn = int;
using IOSurfaceLockOptions = uint32_t;

inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = 0x2bc;

inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
enum CFNumberType : int { kCFNumberSInt64Type = 4 };
struct CFDictionaryKeyCallBacks {
  int version;
};
struct CFDictionaryValueCallBacks {
  int version;
};
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

void CFRelease(CFTypeRef object);
CFTypeRef CFRetain(CFTypeRef object);
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* value);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keys,
                                                 const CFDictionaryValueCallBacks* values);
void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value);

extern const CFStringRef kIOSurfaceWidth;
extern const CFStringRef kIOSurfaceHeight;
extern const CFStringRef kIOSurfaceBytesPerRow;
extern const CFStringRef kIOSurfaceBytesPerElement;
extern const CFStringRef kIOSurfaceAllocSize;
extern const CFStringRef kIOSurfacePixelFormat;

IOSurfaceRef IOSurfaceCreate(CFDictionaryRef properties);
mach_port_t IOSurfaceCreateMachPort(IOSurfaceRef surface);
// Null unless `port` names a well-formed surface. Memory that another live surface of this process
// already holds is not checked again: its size is sealed and its first page was read then.
IOSurfaceRef IOSurfaceLookupFromMachPort(mach_port_t port);
size_t IOSurfaceGetWidth(IOSurfaceRef surface);
size_t IOSurfaceGetHeight(IOSurfaceRef surface);
size_t IOSurfaceGetBytesPerRow(IOSurfaceRef surface);
size_t IOSurfaceGetBytesPerElement(IOSurfaceRef surface);
size_t IOSurfaceGetAllocSize(IOSurfaceRef surface);
uint32_t IOSurfaceGetPixelFormat(IOSurfaceRef surface);

// Rows are aligned to 64 bytes and allocations to 64 bytes; any other key leaves the value as is.
size_t IOSurfaceAlignProperty(CFStringRef property, size_t value);
// The pixels are mapped on first use and stay mapped while the surface lives, or any other surface
// of this process looked up for the same memory; the lock only counts, as nothing else here moves
// a surface's memory.
IOReturn IOSurfaceLock(IOSurfaceRef surface, IOSurfaceLockOptions options, uint32_t* seed);
IOReturn IOSurfaceUnlock(IOSurfaceRef surface, IOSurfaceLockOptions options, uint32_t* seed);
// Null until the surface is locked once (or when its memory cannot be mapped).
void* IOSurfaceGetBaseAddress(IOSurfaceRef surface);
