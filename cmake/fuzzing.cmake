# vk_add_fuzzer(NAME name SOURCES ... [LIBS ...] [INCLUDES ...]): a libFuzzer target, built only in
# the fuzz preset (VK_FUZZ). Beside its source: the seed corpus in fuzz/corpus/<name>/ and, where the
# format has keywords, fuzz/<name>.dict. ctest (label fuzz) runs each target for VK_FUZZ_SECONDS on its
# seeds; what it finds stays in the build folder. scripts/fuzz runs one longer and keeps what it finds.
option(VK_FUZZ "Build the libFuzzer targets (the fuzz preset); needs clang" OFF)
set(VK_FUZZ_SECONDS 5 CACHE STRING "How long ctest runs each fuzz target")

if(VK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VK_FUZZ needs clang (libFuzzer)")
  endif()
  if(NOT VK_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "VK_FUZZ runs under AddressSanitizer and UBSan: set VK_SANITIZE=address")
  endif()
  # Every library gets the coverage instrumentation; only the fuzz targets link libFuzzer's main.
  # clang 14 cannot emit UBSan's function-type check for coroutine frames ("Cannot represent a
  # difference across sections"), and the run time is made of them.
  add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize=function)
  add_link_options(-fno-sanitize=function)
  add_custom_target(vk_fuzzers)
endif()

function(vk_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT VK_FUZZ)
    return()
  endif()
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${F_NAME})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${F_NAME} has no seed corpus at ${corpus}")
  endif()
  set(dir ${PROJECT_BINARY_DIR}/fuzzers)
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} vk_warnings)
  target_include_directories(${F_NAME} PRIVATE ${F_INCLUDES})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
  add_dependencies(vk_fuzzers ${F_NAME})

  set(args -create_missing_dirs=1 -artifact_prefix=${dir}/${F_NAME}- -print_final_stats=1)
  set(dict ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${F_NAME}.dict)
  set(dict_line "")
  if(EXISTS ${dict})
    list(APPEND args -dict=${dict})
    set(dict_line "dict=${dict}\n")
  endif()
  # What scripts/fuzz needs to run the target by name.
  file(WRITE ${dir}/${F_NAME}.env "corpus=${corpus}\n${dict_line}")
  add_test(NAME ${F_NAME}
    COMMAND ${VK_TEST_LAUNCHER} $<TARGET_FILE:${F_NAME}> ${args} -max_total_time=${VK_FUZZ_SECONDS} ${dir}/${F_NAME}.work ${corpus})
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
