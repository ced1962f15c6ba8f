# The WebView2 SDK, which scripts/webview2-sdk fetches at set-up (the version pinned in
# scripts/webview2-sdk.pin) into the Windows libraries' cache. Sets VK_HAVE_WEBVIEW2, VK_WEBVIEW2_VERSION,
# VK_WEBVIEW2_SDK; when the SDK is there, the imported targets webview2_sdk (its headers) and
# webview2_loader (WebView2Loader.dll through its import library) and vk_webview2_loader_beside().
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/webview2-sdk.pin)
file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/webview2-sdk.pin pin LIMIT_COUNT 1)
string(REGEX MATCH "^([^ ]+) +([0-9a-f]+)" pin "${pin}")
set(VK_WEBVIEW2_VERSION ${CMAKE_MATCH_1})
set(pinned_hash ${CMAKE_MATCH_2})
set(VK_WEBVIEW2_SDK ${VK_WIN64_DEPS}/webview2-${VK_WEBVIEW2_VERSION})
# The script writes .checked, the hash of the package it unpacked, once that matched the pin; a
# folder of another hash for the same version is not what the pin names.
set(checked_hash "")
if(EXISTS ${VK_WEBVIEW2_SDK}/.checked)
  file(STRINGS ${VK_WEBVIEW2_SDK}/.checked checked_hash LIMIT_COUNT 1)
endif()
if(NOT checked_hash STREQUAL pinned_hash OR pinned_hash STREQUAL "")
  set(VK_HAVE_WEBVIEW2 OFF)
  message(STATUS "WebView2 SDK ${VK_WEBVIEW2_VERSION} as pinned is not in ${VK_WEBVIEW2_SDK} (scripts/webview2-sdk fetches it): nothing of WebView2 is built")
  return()
endif()
set(VK_HAVE_WEBVIEW2 ON)

# WebView2.h includes EventToken.h, which mingw-w64 spells eventtoken.h.
set(bridge ${CMAKE_BINARY_DIR}/webview2-bridge)
file(CONFIGURE OUTPUT ${bridge}/EventToken.h CONTENT "#pragma once\n#include <eventtoken.h>\n")
add_library(webview2_sdk INTERFACE IMPORTED)
set_target_properties(webview2_sdk PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${VK_WEBVIEW2_SDK}/build/native/include;${bridge}")
target_link_libraries(webview2_sdk INTERFACE ole32 oleaut32 uuid)

# The loader as a DLL: its static form wants MSVC's run time (its operator new and delete, stack
# cookies, guarded calls, thread-safe statics), which mingw-w64 does not have.
add_library(webview2_loader SHARED IMPORTED)
set_target_properties(webview2_loader PROPERTIES
  IMPORTED_LOCATION ${VK_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll
  IMPORTED_IMPLIB ${VK_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll.lib)
target_link_libraries(webview2_loader INTERFACE webview2_sdk)

# The loader's DLL copied beside a program once it is built.
function(vk_webview2_loader_beside target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:webview2_loader> $<TARGET_FILE_DIR:${target}>)
endfunction()
