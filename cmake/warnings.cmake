# vk_warnings(target): the project's warning set, errors when VK_WERROR is on. Clang checks the
# lock annotations (vk/thread_annotations.hpp); VK_THREAD_SAFETY_ERRORS makes those findings errors in
# every build, the tsan preset's among them.
option(VK_THREAD_SAFETY_ERRORS "Treat Clang's thread-safety findings as errors" OFF)
add_library(vk_warnings INTERFACE)
target_compile_options(vk_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align -Wunused
   -Woverloaded-virtual -Wimplicit-fallthrough>
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
  $<$<CXX_COMPILER_ID:Clang>:-Wshadow-uncaptured-local -Wthread-safety>
  $<$<AND:$<CXX_COMPILER_ID:Clang>,$<BOOL:${VK_THREAD_SAFETY_ERRORS}>>:-Werror=thread-safety>
  $<$<BOOL:${VK_WERROR}>:-Werror>)
