// The system calls of macos/: Mach's own headers and our declarations of the frameworks' calls
// (frameworks.h) on macOS; our stand-ins for both (compat/) on Linux.
#pragma once

#if defined(__APPLE__)
#include "frameworks.h"
#else
#include "compat/iosurface.h"
#include "compat/mach.h"
#endif
