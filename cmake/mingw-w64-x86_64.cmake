# Cross build for Windows x64 against mingw-w64's POSIX-thread tree (its libstdc++ and std::thread).
# Programs and the add-on link the C++ and thread run times in, so they need no DLLs beside them;
# tests run under wine.
#
# Our code is compiled by clang: mingw-w64's g++ 12 destroys temporaries of a co_await expression
# twice, which the run time's coroutines meet everywhere. VK_MINGW_COMPILER=gcc keeps mingw-w64's own
# compilers (scripts/win64-deps builds the C libraries with them).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VK_MINGW_PREFIX x86_64-w64-mingw32)
set(VK_MINGW_COMPILER clang CACHE STRING "clang or gcc")

if(VK_MINGW_COMPILER STREQUAL "gcc")
  set(CMAKE_C_COMPILER ${VK_MINGW_PREFIX}-gcc-posix)
  set(CMAKE_CXX_COMPILER ${VK_MINGW_PREFIX}-g++-posix)
else()
  # g++'s own libstdc++ headers and libraries, its emulated thread-locals (which libstdc++ was built
  # with), its SEH unwinding; lld links (and takes archives in any order).
  set(VK_MINGW_GCC_DIR /usr/lib/gcc/${VK_MINGW_PREFIX}/12-posix)
  if(NOT EXISTS ${VK_MINGW_GCC_DIR}/include/c++)
    message(FATAL_ERROR "${VK_MINGW_GCC_DIR} is missing: scripts/setup installs g++-mingw-w64-x86-64-posix")
  endif()
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET ${VK_MINGW_PREFIX})
  set(CMAKE_CXX_COMPILER_TARGET ${VK_MINGW_PREFIX})
  set(CMAKE_C_FLAGS_INIT "-femulated-tls")
  set(CMAKE_CXX_FLAGS_INIT "-femulated-tls -nostdinc++ -isystem ${VK_MINGW_GCC_DIR}/include/c++ -isystem ${VK_MINGW_GCC_DIR}/include/c++/${VK_MINGW_PREFIX}")
  # (The compile flags reach the link line too, where -nostdinc++ means nothing.)
  set(VK_MINGW_LINK_FLAGS "-fuse-ld=lld -L${VK_MINGW_GCC_DIR} -lpthread -Wno-unused-command-line-argument")
endif()
set(CMAKE_RC_COMPILER ${VK_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${VK_MINGW_PREFIX}-dlltool)

# The libraries scripts/win64-deps cross-builds from Debian's sources into its cache (VORKEL_WIN64_DEPS,
# else the user's cache folder), found before anything of mingw-w64's own tree (its zlib package lags
# zlib's fixes); pkg-config looks there only.
if(DEFINED ENV{VORKEL_WIN64_DEPS})
  set(VK_WIN64_DEPS $ENV{VORKEL_WIN64_DEPS})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(VK_WIN64_DEPS $ENV{XDG_CACHE_HOME}/vorkel/win64-deps)
else()
  set(VK_WIN64_DEPS $ENV{HOME}/.cache/vorkel/win64-deps)
endif()
set(VK_WIN64_DEPS_ROOT ${VK_WIN64_DEPS}/root)
set(CMAKE_FIND_ROOT_PATH ${VK_WIN64_DEPS_ROOT} /usr/${VK_MINGW_PREFIX})
set(ENV{PKG_CONFIG_LIBDIR} ${VK_WIN64_DEPS_ROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static ${VK_MINGW_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static ${VK_MINGW_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static ${VK_MINGW_LINK_FLAGS}")

find_program(VK_WINE NAMES wine wine64)
if(VK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VK_WINE})
endif()
