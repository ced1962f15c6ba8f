if(VK_SANITIZE STREQUAL "address")
  # clang 14 cannot emit the function-type check (-fsanitize=function) for coroutine frames ("Cannot
  # represent a difference across sections"); the rest of UndefinedBehaviorSanitizer stays.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=function -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=function)
elseif(VK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VK_SANITIZE must be empty, address or thread")
endif()

# Under AddressSanitizer at -O0 every temporary has its own padded stack slot, and the fuzz build's
# coverage counters add more: nlohmann's recursive writer then takes some 8 KiB a level, so a value
# at the JSON nesting cap (1000) no longer fits the default 8 MiB stack. Tests and fuzz targets run
# with 64 MiB; the shipped build needs a few hundred bytes a level.
set(VK_TEST_LAUNCHER "")
if(VK_SANITIZE STREQUAL "address")
  find_program(VK_PRLIMIT prlimit REQUIRED)
  set(VK_TEST_LAUNCHER ${VK_PRLIMIT} --stack=67108864 --)
endif()
