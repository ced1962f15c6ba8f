# The Windows x64 build of the add-on: the portable core with the Windows platform. Tests run
# under wine (the toolchain file makes it the tests' emulator).

add_library(strovane_portable STATIC src/packet.cpp src/budget.cpp src/parallel_copy.cpp src/gpu_text.cpp)
target_include_directories(strovane_portable PUBLIC src)
target_link_libraries(strovane_portable PUBLIC vk_base Threads::Threads PRIVATE vk_warnings)

# The Windows platform: named-pipe transport, identity and random names.
add_library(strovane_windows STATIC windows/pipe_transport.cpp windows/platform.cpp windows/variant.cpp)
target_include_directories(strovane_windows PUBLIC windows)
target_compile_definitions(strovane_windows PUBLIC _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(strovane_windows PUBLIC strovane_portable vk_base advapi32 bcrypt PRIVATE vk_warnings)

# The producer runs here on the pipe with the tests' fake GPU in place of Direct3D 11.
vk_add_test(NAME strovane_win_tests LABELS unit wine
  SOURCES tests/budget_tests.cpp tests/parallel_copy_tests.cpp tests/pipe_transport_tests.cpp
    tests/gpu_text_tests.cpp tests/win_system_tests.cpp tests/win_producer_pipe_tests.cpp
    tests/fake_producer_gpu.cpp src/producer.cpp windows/producer_surface.cpp
  LIBS strovane_windows)
if(VK_BUILD_TESTS)
  target_include_directories(strovane_win_tests PRIVATE include)
endif()

# Node.js for Windows exports Node-API from its executable; the add-on links against an import
# library made here from the list of the functions it calls.
set(strovane_node_lib ${CMAKE_CURRENT_BINARY_DIR}/node_api.a)
add_custom_command(OUTPUT ${strovane_node_lib}
  COMMAND ${CMAKE_DLLTOOL} -d ${CMAKE_CURRENT_SOURCE_DIR}/windows/node_api.def -l ${strovane_node_lib}
  DEPENDS windows/node_api.def
  COMMENT "Node-API import library")
add_custom_target(strovane_node_import DEPENDS ${strovane_node_lib})
add_library(strovane_node_api INTERFACE)
add_dependencies(strovane_node_api strovane_node_import)
target_link_libraries(strovane_node_api INTERFACE ${strovane_node_lib})

# Direct3D 11 cannot run under wine here (no keyed mutexes or shared NT handles): the texture and
# adapter layer is compiled, and its pure parts are tested through src/gpu_text.
add_library(strovane_d3d11 STATIC windows/d3d11_textures.cpp)
target_link_libraries(strovane_d3d11 PUBLIC strovane_windows d3d11 dxgi PRIVATE vk_warnings)

# The producer's C interface on shared keyed-mutex textures. The add-on uses it internally and
# exports none of its functions (nothing in it is marked for export from a DLL). Its surface logic
# is written against windows/producer_gpu.hpp; the Direct3D 11 form of that is compiled here, and
# the native build tests the logic against a fake GPU.
add_library(strovane_producer STATIC src/producer.cpp windows/producer_surface.cpp windows/producer_d3d11.cpp)
target_include_directories(strovane_producer PUBLIC include)
target_link_libraries(strovane_producer PUBLIC strovane_d3d11 PRIVATE vk_warnings)

# The receiver with its GPU worker on Direct3D 11.
add_library(strovane_receiver STATIC src/frame_ledger.cpp src/event.cpp src/receiver.cpp src/connection.cpp src/gpu_worker.cpp
  src/relay_worker.cpp windows/worker_wait.cpp windows/d3d11_relay.cpp)
target_link_libraries(strovane_receiver PUBLIC strovane_d3d11 PRIVATE vk_warnings)

# The add-on: Node-API resolves against node.exe through the import library; it exports only its
# Node-API entry (nothing of the producer's C interface).
add_library(strovane MODULE src/addon.cpp src/producer_node.cpp src/producer_worker.cpp)
set_target_properties(strovane PROPERTIES PREFIX "" SUFFIX ".node" OUTPUT_NAME strovane)
target_include_directories(strovane SYSTEM PRIVATE ${NODE_API_INCLUDE_DIR})
target_link_libraries(strovane PRIVATE strovane_producer strovane_receiver strovane_node_api vk_warnings)

# Zig's libunwind marks its functions for export, so a DLL that links it exports them all; the add-on
# links the same sources built without the marks, and the toolchain's copy is then never pulled in.
if(VK_ZIG)
  enable_language(ASM)
  set(unwind ${VK_ZIG_LIB}/libunwind)
  add_library(strovane_unwind STATIC ${unwind}/src/libunwind.cpp ${unwind}/src/Unwind-seh.cpp
    ${unwind}/src/UnwindLevel1.c ${unwind}/src/UnwindLevel1-gcc-ext.c ${unwind}/src/UnwindRegistersRestore.S
    ${unwind}/src/UnwindRegistersSave.S)
  # Its own unwind.h, not the compiler's.
  target_include_directories(strovane_unwind PRIVATE ${unwind}/include)
  target_compile_definitions(strovane_unwind PRIVATE _LIBUNWIND_HIDE_SYMBOLS _LIBUNWIND_IS_NATIVE_ONLY)
  target_compile_options(strovane_unwind PRIVATE -funwind-tables -w $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  set_target_properties(strovane_unwind PROPERTIES VK_NO_UNITY ON)
  target_link_libraries(strovane PRIVATE strovane_unwind)
endif()

if(VK_BUILD_TESTS)
  # The scripted producer process the Node tests drive, on the pipe transport.
  add_executable(strovane_test_peer tests/peer_main.cpp tests/peer.cpp tests/win_peer_surface.cpp)
  target_include_directories(strovane_test_peer PRIVATE tests)
  target_link_libraries(strovane_test_peer PRIVATE strovane_windows vk_warnings)

  # The add-on's Node tests in the Windows Node.js that set-up fetched, under wine: the receiver's
  # with the scripted peer (no display needed), the producer's where wine has a display (its
  # Direct3D 11 device needs one). What needs textures shared between processes is skipped, with
  # that reason. The hostile peers' file drives the other platform's transport (the pipe's are in
  # strovane_win_tests).
  if(VK_NODE_WIN_EXE)
    set(strovane_node_win_env "${VK_TEST_ENV};STROVANE_ADDON=$<TARGET_FILE:strovane>;\
STROVANE_PEER=$<TARGET_FILE:strovane_test_peer>;\
STROVANE_NO_SHARED_TEXTURES=Direct3D 11 textures shared between processes: wine has none")
    foreach(group IN ITEMS receiver producer)
      if(group STREQUAL "receiver")
        set(files receiver soak_check)
        set(label wine)
      else()
        set(files producer c_producer)
        set(label wine_display)
      endif()
      list(TRANSFORM files PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/tests/)
      list(TRANSFORM files APPEND .test.mjs)
      add_test(NAME strovane_node_win_${group}_tests
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/win_node_tests.sh ${VK_NODE_WIN_EXE} ${files})
      set_tests_properties(strovane_node_win_${group}_tests PROPERTIES LABELS ${label} TIMEOUT 300
        ENVIRONMENT "${strovane_node_win_env}")
    endforeach()
    add_dependencies(strovane strovane_test_peer)
  endif()

  # Built for this machine, exporting exactly the Node-API entry (none of the 19 C functions), importing
  # from node.exe and the system's DLLs alone: the C++ and thread run times are linked in.
  find_program(VK_READOBJ NAMES llvm-readobj llvm-readobj-14 REQUIRED)
  set(machine IMAGE_FILE_MACHINE_AMD64)
  set(labels "unit;wine")
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "ARM64")
    set(machine IMAGE_FILE_MACHINE_ARM64)
    set(labels unit)
  endif()
  add_test(NAME strovane_win_exports
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/win_exports_test.sh ${VK_READOBJ} $<TARGET_FILE:strovane>
      ${CMAKE_CURRENT_SOURCE_DIR}/include/zyr_strovane_producer.h ${machine}
      node.exe kernel32.dll advapi32.dll bcrypt.dll d3d11.dll dxgi.dll msvcrt.dll)
  set_tests_properties(strovane_win_exports PROPERTIES LABELS "${labels}")
endif()
