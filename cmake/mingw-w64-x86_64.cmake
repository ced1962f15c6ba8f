# Cross build for Windows x64 with mingw-w64's POSIX-thread compilers (their std::thread).
# Programs and the add-on link the C++ and thread run times in, so they need no DLLs beside them;
# tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VK_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VK_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${VK_MINGW_PREFIX}-dlltool)

# Beside mingw-w64's own tree, the libraries scripts/win64-deps cross-builds from Debian's sources
# into its cache (VORKEL_WIN64_DEPS, else the user's cache folder); pkg-config looks there only.
if(DEFINED ENV{VORKEL_WIN64_DEPS})
  set(VK_WIN64_DEPS $ENV{VORKEL_WIN64_DEPS})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(VK_WIN64_DEPS $ENV{XDG_CACHE_HOME}/vorkel/win64-deps)
else()
  set(VK_WIN64_DEPS $ENV{HOME}/.cache/vorkel/win64-deps)
endif()
set(VK_WIN64_DEPS_ROOT ${VK_WIN64_DEPS}/root)
set(CMAKE_FIND_ROOT_PATH /usr/${VK_MINGW_PREFIX} ${VK_WIN64_DEPS_ROOT})
set(ENV{PKG_CONFIG_LIBDIR} ${VK_WIN64_DEPS_ROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

find_program(VK_WINE NAMES wine wine64)
if(VK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VK_WINE})
endif()
