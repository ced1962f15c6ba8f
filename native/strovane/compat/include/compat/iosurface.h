// Our Linux stand-in for the IOSurface and CoreFoundation calls that macos/ and the test peer
// use, in the system's forms (macos/surface_calls.h). A surface is a sealed memfd (it can neither
// shrink nor grow once made) whose first page records width, height, row bytes, bytes per element,
// pixel format and allocation size.
//
// IOSurfaceLookupFromMachPort: null unless the port names a well-formed surface. Memory that another
// live surface of this process already holds is not checked again: its size is sealed and its first
// page was read then.
// IOSurfaceAlignProperty: rows are aligned to 64 bytes and allocations to 64 bytes; any other key
// leaves the value as is.
// IOSurfaceLock: the pixels are mapped on first use and stay mapped while the surface lives, or any
// other surface of this process looked up for the same memory; the lock only counts, as nothing else
// here moves a surface's memory.
// IOSurfaceGetBaseAddress: null until the surface is locked once (or when its memory cannot be
// mapped).
#pragma once

#include <cstddef>
#include <cstdint>

#include "compat/mach.h"

using CFTypeRef = const void*;
using CFIndex = long;
struct CompatAllocator;
struct CompatString;
struct CompatNumber;
struct CompatDictionary;
struct CompatSurface;
using CFAllocatorRef = const CompatAllocator*;
using CFStringRef = const CompatString*;
using CFNumberRef = const CompatNumber*;
using CFDictionaryRef = const CompatDictionary*;
using CFMutableDictionaryRef = CompatDictionary*;
using IOSurfaceRef = CompatSurface*;
using IOReturn = int;
using IOSurfaceLockOptions = uint32_t;
using OSType = uint32_t;

inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = 0x2bc;

enum CFNumberType : CFIndex { kCFNumberSInt64Type = 4 };
// Only the version of the system's call-back tables: nothing here calls them.
struct CFDictionaryKeyCallBacks {
  CFIndex version;
};
struct CFDictionaryValueCallBacks {
  CFIndex version;
};

#include "surface_calls.h"
