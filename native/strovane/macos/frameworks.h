// What macos/ calls of CoreFoundation, IOSurface, the bootstrap server and libbsm, declared as their
// documented C signatures: the toolchain ships the system's C and Mach headers but not these. They
// link through the text stubs in macos/stubs. compat/ offers the same names in the same forms.
#pragma once

#include <MacTypes.h>
#include <mach/mach.h>
#include <mach/notify.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// CoreFoundation
typedef const void* CFTypeRef;
typedef signed long CFIndex;
typedef unsigned long CFHashCode;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFNumber* CFNumberRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFDictionary* CFMutableDictionaryRef;
enum CFNumberType : CFIndex { kCFNumberSInt64Type = 4 };

typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void* value1, const void* value2);
typedef CFHashCode (*CFDictionaryHashCallBack)(const void* value);
typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
  CFDictionaryHashCallBack hash;
} CFDictionaryKeyCallBacks;
typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
} CFDictionaryValueCallBacks;

// IOSurface
typedef struct __IOSurface* IOSurfaceRef;
typedef uint32_t IOSurfaceLockOptions;
typedef kern_return_t IOReturn;
inline constexpr IOReturn kIOReturnSuccess = KERN_SUCCESS;

#include "surface_calls.h"

// The bootstrap server (libSystem)
typedef char name_t[128];
inline constexpr kern_return_t BOOTSTRAP_SUCCESS = 0;
inline constexpr kern_return_t BOOTSTRAP_NAME_IN_USE = 1101;
inline constexpr kern_return_t BOOTSTRAP_UNKNOWN_SERVICE = 1102;
kern_return_t bootstrap_register(mach_port_t bp, name_t service_name, mach_port_t sp);
kern_return_t bootstrap_look_up(mach_port_t bp, const name_t service_name, mach_port_t* sp);

// libbsm
pid_t audit_token_to_pid(audit_token_t atoken);

}  // extern "C"
