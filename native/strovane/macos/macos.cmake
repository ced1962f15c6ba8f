# The macOS add-on's link (the Zig cross builds). Zig's own linker exports every global symbol, hidden
# ones too, and takes no export list, so lld links it: with the C++ library, its ABI library and the
# compiler's run time that Zig builds for the target (a small link of Zig's, made verbose, names
# them), the stub of libSystem that Zig ships for the oldest system, the frameworks' stubs and the
# export list of strovane.map. As every macOS add-on, it looks Node-API up in the loading process.
find_program(VK_LD64 NAMES ld64.lld ld64.lld-14 REQUIRED)
set(runtime_dir ${CMAKE_CURRENT_BINARY_DIR}/zig-runtime)
file(WRITE ${runtime_dir}/probe.cpp "#include <string>\nstd::string probe(int n) { return std::to_string(n); }\n")
string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${flags} -shared -v probe.cpp -o probe.dylib
  WORKING_DIRECTORY ${runtime_dir} RESULTS_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
string(REGEX MATCH "zig ld [^\n]*" line "${said}")
set(runtime "")
foreach(library "libc\\+\\+\\.a" "libc\\+\\+abi\\.a" "libcompiler_rt\\.a")
  string(REGEX MATCH "[^ ]*/${library}" path "${line}")
  if(failed OR NOT path)
    message(FATAL_ERROR "Zig's link names no ${library} for ${VK_ZIG_TARGET}:\n${said}")
  endif()
  string(APPEND runtime " ${path}")
endforeach()

# The Node-API entry and the producer's C interface, with the platform's leading underscore.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/strovane.map names REGEX "^ +[a-z_0-9]+;$")
list(TRANSFORM names REPLACE "^ +([a-z_0-9]+);$" "_\\1")
list(JOIN names "\n" names)
file(CONFIGURE OUTPUT ${runtime_dir}/exports.txt CONTENT "${names}\n")

string(REGEX MATCH "^[0-9]+" major ${VK_MACOS_VERSION})
set(CMAKE_CXX_CREATE_SHARED_MODULE "${VK_LD64} -arch ${CMAKE_SYSTEM_PROCESSOR} \
-platform_version macos ${VK_MACOS_VERSION} ${VK_MACOS_VERSION} -dylib -install_name @rpath/strovane.node -o <TARGET> <OBJECTS> <LINK_LIBRARIES>${runtime} \
${VK_ZIG_LIB}/libc/darwin/libSystem.${major}.tbd -undefined dynamic_lookup \
-exported_symbols_list ${runtime_dir}/exports.txt -dead_strip")
set_property(TARGET strovane APPEND PROPERTY LINK_DEPENDS ${runtime_dir}/exports.txt)

# Nothing of it runs here: its architecture, exports, libraries and Node-API's binding are checked.
find_program(VK_LLVM_NM NAMES llvm-nm llvm-nm-14 REQUIRED)
find_program(VK_LLVM_OBJDUMP NAMES llvm-objdump llvm-objdump-14 REQUIRED)
find_program(VK_LLVM_LIPO NAMES llvm-lipo llvm-lipo-14 REQUIRED)
add_test(NAME strovane_macos_checks
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/macos_check.sh ${VK_LLVM_NM} ${VK_LLVM_OBJDUMP} ${VK_LLVM_LIPO}
    $<TARGET_FILE:strovane> ${CMAKE_CURRENT_SOURCE_DIR}/include/zyr_strovane_producer.h ${CMAKE_SYSTEM_PROCESSOR})
set_tests_properties(strovane_macos_checks PROPERTIES LABELS unit)
