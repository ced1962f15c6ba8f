# vk_add_test(NAME name SOURCES ... [LIBS ...] [LABELS unit|e2e|wine|slow|no_asan] [TIMEOUT s] [ENV k=v...]
#             [COST s] [TSAN] [WINE])
# One GoogleTest executable per module; ctest runs it as one test carrying the module's labels.
# TSAN marks tests that scripts/test also runs in the ThreadSanitizer build (target vk_tsan_tests).
# Every test that is not e2e, slow or no_asan also runs in the AddressSanitizer build (target
# vk_asan_tests); no_asan says, where it is set, why a test cannot.
# WINE marks portable tests that the Windows cross build also makes and runs under wine (label wine);
# tests labelled wine are Windows-only; wine_display marks those that need a display (windows shown).
# COST, about its seconds, marks a test that takes far longer than most: a fresh build's ctest has no
# times of its own yet and would start it last, to run alone at the end.
include(CTest)
option(VK_PLAIN_UNIT_TESTS "Also build, without sanitizers, the unit tests that run under AddressSanitizer" ON)
add_custom_target(vk_tsan_tests)
add_custom_target(vk_asan_tests)
function(vk_add_test)
  cmake_parse_arguments(T "TSAN;WINE" "NAME;TIMEOUT;COST" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT VK_BUILD_TESTS)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # The Windows cross build makes only the tests that run under wine.
  if(WIN32 AND T_WINE)
    list(APPEND T_LABELS wine)
  elseif(WIN32 AND NOT T_LABELS MATCHES "(^|;)wine(_display)?(;|$)")
    return()
  endif()
  # scripts/test runs these unit tests under the sanitizers only: its build without them defines the
  # target (so the module's own CMakeLists.txt may still refer to it) but neither builds nor runs it.
  set(not_built "")
  if(NOT VK_PLAIN_UNIT_TESTS AND NOT VK_SANITIZE AND NOT WIN32
     AND NOT T_LABELS MATCHES "(^|;)(e2e|slow|no_asan)(;|$)")
    set(not_built EXCLUDE_FROM_ALL)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${not_built} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main vk_warnings)
  # The Zig cross builds' programs cannot run here: they are built only.
  if(not_built OR (CMAKE_CROSSCOMPILING AND VK_ZIG))
    return()
  endif()
  if(VK_TEST_LAUNCHER)
    add_test(NAME ${T_NAME} COMMAND ${VK_TEST_LAUNCHER} $<TARGET_FILE:${T_NAME}> --gtest_brief=1)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  endif()
  list(APPEND T_ENV ${VK_TEST_ENV})
  # Under ThreadSanitizer every test reads the project's suppressions of the run time's known false
  # positives (Asio's fenced counts, exception objects handed between threads).
  if(VK_SANITIZE STREQUAL "thread")
    list(APPEND T_ENV "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/platform/runtime/tsan.supp")
  elseif(VK_SANITIZE STREQUAL "address")
    list(APPEND T_ENV "UBSAN_OPTIONS=print_stacktrace=1")
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VK_SOURCE_DIR=${PROJECT_SOURCE_DIR};VK_BINARY_DIR=${PROJECT_BINARY_DIR};${T_ENV}")
  if(T_COST)
    set_tests_properties(${T_NAME} PROPERTIES COST ${T_COST})
  endif()
  if(T_TSAN)
    set_property(TEST ${T_NAME} APPEND PROPERTY LABELS tsan)
    add_dependencies(vk_tsan_tests ${T_NAME})
  endif()
  if(NOT T_LABELS MATCHES "(^|;)(e2e|slow|no_asan)(;|$)")
    add_dependencies(vk_asan_tests ${T_NAME})
  endif()
endfunction()
