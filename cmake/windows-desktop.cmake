# The desktop program's portable modules and its Windows-only pieces in the Windows cross build.
# Debian ships mingw-w64 builds of zlib only; scripts/win64-deps cross-builds the other libraries (libcurl
# over OpenSSL among them) from Debian's source packages into a cache the toolchain file names.

# Every library is linked in statically: no DLL has to travel beside a program or a test.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
find_package(PkgConfig REQUIRED)
if(NOT EXISTS ${VK_WIN64_DEPS_ROOT}/lib/pkgconfig/libzstd.pc)
  message(FATAL_ERROR "The Windows libraries are not in ${VK_WIN64_DEPS_ROOT}: run scripts/win64-deps (scripts/setup does)")
endif()

# Boost (Asio) and nlohmann-json are header-only: the system's copies are reached through a folder that
# holds only them, since the rest of /usr/include is Linux's.
set(VK_WIN_HEADERS ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${VK_WIN_HEADERS})
foreach(dir boost nlohmann)
  if(NOT IS_DIRECTORY /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: scripts/setup installs it")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${VK_WIN_HEADERS}/${dir} SYMBOLIC)
endforeach()
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VK_WIN_HEADERS})
# Asio takes POSIX threads wherever <pthread.h> came first (the compiler's threads are winpthreads) and
# Windows threads elsewhere: one choice for every file, or two files disagree on what a thread pool
# holds, and joining one hangs.
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX BOOST_ASIO_HAS_PTHREADS)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VK_WIN_HEADERS})

# The portable layers and modules, each with its own CMakeLists.txt (which picks its Windows sources);
# in this build only their wine tests are built.
foreach(dir
    platform/base platform/text platform/runtime platform/json platform/semver platform/url platform/zip platform/http
    platform/webshell platform/minisign
    platform/testing/windows apps/desktop/src/settings apps/desktop/src/sidecar apps/desktop/src/updater
    apps/desktop/src/macos_permissions
    apps/desktop/src/file_bridge apps/desktop/src/browser_guests
    apps/desktop/src/system apps/desktop/src/close_behavior apps/desktop/src/tray_menu apps/desktop/src/shortcuts
    apps/desktop/src/computer_use
    apps/desktop/src/proxy
    apps/desktop/config apps/desktop/src/lib apps/desktop/app
)
  add_subdirectory(${dir})
endforeach()
