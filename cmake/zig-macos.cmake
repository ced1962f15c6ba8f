# Cross build of the frame add-on for macOS with the pinned Zig, which ships the system's C and Mach
# headers and libSystem's stubs for macOS 11 to 13 (no framework headers: macos/ declares what it
# uses of IOSurface and CoreFoundation). VK_MACOS_ARCH is x86_64 or aarch64; the oldest system is
# macOS 11, the first on Apple's own processors. Nothing of it runs here: the add-on's architecture,
# exports and linked libraries are checked.
set(CMAKE_SYSTEM_NAME Darwin)
set(VK_MACOS_ARCH aarch64 CACHE STRING "x86_64 or aarch64")
if(VK_MACOS_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()
set(VK_MACOS_VERSION 11.0)
set(VK_ZIG_TARGET ${VK_MACOS_ARCH}-macos.${VK_MACOS_VERSION}-none)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
