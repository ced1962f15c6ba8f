# vk_unity_build(<dir>): compiles the C++ sources of every target under <dir> as one translation unit
# per target (or per VK_UNITY_BATCH sources, past that). The heavy headers (Asio, JSON, GoogleTest)
# and the templates they instantiate are then parsed and optimised once per target instead of once
# per file, which cuts the test builds' compile time by more than half.
#
# CMake's own unity build writes absolute paths into its batch files, so a compiler cache could not
# share them between two clones; these batch files name their sources relative to themselves.
# A target opts out with the target property VK_NO_UNITY; a source with the source property
# SKIP_UNITY_BUILD_INCLUSION stays a translation unit of its own.
option(VK_UNITY "Compile each target's sources in batches (faster test builds)" OFF)
set(VK_UNITY_BATCH 32 CACHE STRING "Sources per batch in the batched build")
# g++ takes a type of an unnamed namespace that a coroutine frame holds, once its source is included
# into a batch, for one of a header and warns: the batch is still one translation unit.
if(VK_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

function(vk_unity_build dir)
  vk_each_target(${dir} vk_unity_target)
endfunction()

function(vk_unity_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(opt_out ${target} VK_NO_UNITY)
  get_target_property(imported ${target} IMPORTED)
  if(opt_out OR imported)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batchable)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
    # Sources with flags of their own, generated ones and opted-out ones keep their own unit.
    get_source_file_property(own_unit ${path} DIRECTORY ${source_dir} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated ${path} DIRECTORY ${source_dir} GENERATED)
    get_source_file_property(definitions ${path} DIRECTORY ${source_dir} COMPILE_DEFINITIONS)
    get_source_file_property(options ${path} DIRECTORY ${source_dir} COMPILE_OPTIONS)
    if(own_unit OR generated OR definitions OR options)
      continue()
    endif()
    list(APPEND batchable ${path})
  endforeach()
  # A lone source is batched too: a source shared with another target of the folder must be compiled
  # the same way in both.
  if(NOT batchable)
    return()
  endif()

  set(batch_files)
  set(content "")
  set(in_batch 0)
  set(index 0)
  foreach(path IN LISTS batchable)
    file(RELATIVE_PATH relative ${binary_dir} ${path})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL VK_UNITY_BATCH)
      vk_unity_write(${binary_dir}/${target}_batch_${index}.cpp "${content}")
      list(APPEND batch_files ${binary_dir}/${target}_batch_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    vk_unity_write(${binary_dir}/${target}_batch_${index}.cpp "${content}")
    list(APPEND batch_files ${binary_dir}/${target}_batch_${index}.cpp)
  endif()
  set_source_files_properties(${batchable} DIRECTORY ${source_dir} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${batch_files})
endfunction()

# Rewrites a batch file only when its text changes, so a new configure rebuilds nothing.
function(vk_unity_write file content)
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${file} "${content}")
endfunction()
