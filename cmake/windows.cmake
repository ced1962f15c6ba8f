# The cross builds. Windows x64: the GPU frame add-on, the desktop program's pieces
# (windows-desktop.cmake) and their tests. The Zig cross builds (Windows ARM64, macOS) make the add-on
# alone, its Windows tests built and none run: the desktop program's libraries are built for x64 only,
# and nothing of those builds runs here.
if(VK_BUILD_TESTS AND WIN32)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND NOT VK_ZIG)
    message(WARNING "wine was not found: the Windows tests are built but cannot run here")
  endif()
endif()
if(VK_ZIG)
  add_subdirectory(platform/base)
  add_subdirectory(native/strovane)
  return()
endif()
# Every test shares one wine prefix inside the build tree and keeps wine's own chatter out.
set(VK_TEST_ENV "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all")
if(VK_BUILD_TESTS)
  # scripts/wine-tests gives the tests nothing of its own and starts the prefix before them.
  add_test(NAME wine_harness_check COMMAND ${PROJECT_SOURCE_DIR}/scripts/tests/wine-harness.sh)
  set_tests_properties(wine_harness_check PROPERTIES LABELS "wine;wine_display" TIMEOUT 60 ENVIRONMENT "${VK_TEST_ENV}")
endif()
add_subdirectory(native/strovane)
include(cmake/windows-desktop.cmake)
