# Cross build for Windows ARM64 with the pinned Zig (its clang, libc++ and mingw-w64 run time for
# aarch64-windows-gnu): the frame add-on and its test programs, from the same lists as the x64 build.
# Nothing of it runs here (wine runs x64 programs only): the tests are built, and the add-on's
# machine type, exports and imports are checked.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)
set(VK_ZIG_TARGET aarch64-windows-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
set(CMAKE_DLLTOOL ${VK_ZIG} dlltool -m arm64)
