# Static libraries are thin archives with their index written at once: they name the objects in the
# build folder instead of copying them, and no separate ranlib runs. Every library is only linked
# inside its own build folder.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcsT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qsT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "")
endforeach()

# vk_each_target(<dir> <function>): calls <function>(<target>) for every target declared under <dir>.
function(vk_each_target dir function)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    cmake_language(CALL ${function} ${target})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    vk_each_target(${sub} ${function})
  endforeach()
endfunction()

# Benchmarks and their helper programs keep their sources in a bench/ folder. Without VK_BENCHES they
# are left out of the default build (scripts/bench still builds them by name).
option(VK_BENCHES "Build the benchmarks and their helpers with everything else" ON)
function(vk_bench_out_of_all target)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  if(NOT type STREQUAL "EXECUTABLE" OR imported)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  list(GET sources 0 first)
  get_filename_component(first ${first} ABSOLUTE BASE_DIR ${source_dir})
  if(first MATCHES "/bench/[^/]+$")
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()
