# 32-bit Windows, cross-compiled with MinGW-w64; programs run under Wine.
# The same file serves the SDK's source tree (cmake/toolchains/) and an
# installed SDK (<prefix>/lib/cmake/GaugeSdk/toolchains/).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

get_filename_component(_gauge_sdk_prefix "${CMAKE_CURRENT_LIST_DIR}/../../../.." ABSOLUTE)
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/../GaugeSdkConfig.cmake")
  # Installed: packages are searched only under the find roots, so the SDK's
  # own prefix is one of them and find_package(GaugeSdk) needs no hint.
  list(APPEND CMAKE_FIND_ROOT_PATH "${_gauge_sdk_prefix}")
endif()
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/../wine-run")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../wine-run")
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_gauge_sdk_prefix}/bin/gauge-wine-run")
endif()
