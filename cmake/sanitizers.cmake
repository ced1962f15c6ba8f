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
