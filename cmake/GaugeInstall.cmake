# GaugeInstall.cmake - what `cmake --install` puts into a prefix, for one
# build tree. The native and the 32-bit Windows trees install into the same
# prefix side by side:
#
#   bin/                       gauge-host(.exe), gauge-host-worker(.exe), gauge-view.exe, gauge-new, gauge-pbg(.exe), gauge-font, gauge-wine-run
#   include/gauge/             the ABI and runtime headers (C99 and C++20)
#   lib/gauge-sdk/<platform>/  libgauge_runtime.a, the package's targets, plugins/ (the samples)
#   lib/cmake/GaugeSdk/        GaugeSdkConfig.cmake, add_gauge_plugin, export lists, the toolchain file
#   share/gauge-sdk/assets/    the standard font, the switch sounds, the samples' panels, the demo
#   share/gauge-sdk/template/  what gauge-new copies
#   share/doc/gauge-sdk/       the documentation
#
# find_package(GaugeSdk) loads the targets of the platform being built for.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(GAUGE_INSTALL_PLATFORM_DIR "lib/gauge-sdk/${GAUGE_SDK_PLATFORM}")
set(GAUGE_INSTALL_CMAKE_DIR "lib/cmake/GaugeSdk")
set(GAUGE_INSTALL_SHARE_DIR "share/gauge-sdk")

install(DIRECTORY "${PROJECT_SOURCE_DIR}/sdk/include/gauge" DESTINATION include)
install(TARGETS gauge_runtime gauge_abi EXPORT GaugeSdkTargets
  ARCHIVE DESTINATION "${GAUGE_INSTALL_PLATFORM_DIR}"
  INCLUDES DESTINATION include)
install(EXPORT GaugeSdkTargets NAMESPACE GaugeSdk:: DESTINATION "${GAUGE_INSTALL_PLATFORM_DIR}")

foreach(sample autobrake autothrottle)
  if(TARGET ${sample})
    install(TARGETS ${sample} LIBRARY DESTINATION "${GAUGE_INSTALL_PLATFORM_DIR}/plugins"
                              RUNTIME DESTINATION "${GAUGE_INSTALL_PLATFORM_DIR}/plugins")
  endif()
endforeach()
if(TARGET gauge-host)
  install(TARGETS gauge-host RUNTIME DESTINATION bin)
endif()
# gauge-host starts its worker processes from this program beside it.
if(TARGET gauge-host-worker)
  install(TARGETS gauge-host-worker RUNTIME DESTINATION bin)
endif()
# On Windows gauge-host.exe view runs the window's own program beside it.
if(TARGET gauge-view)
  install(TARGETS gauge-view RUNTIME DESTINATION bin)
endif()

# --- The C++ test API (GaugeSdk::testing) ----------------------------------
# gauge/testing.h and gauge/testing_gtest.h, and the archives of the test
# library and the host's engine under it, in link order, under
# lib/gauge-sdk/<platform>/testing/; GaugeSdkConfig.cmake makes them the
# target GaugeSdk::testing.
set(GAUGE_TESTING_ARCHIVES gauge_testing gauge_goldens gauge_host_engine gauge_host_process gauge_host_core
    gauge_plugin_loader gauge_formats gauge_host_output gauge_png_write gauge_stb)
if(TARGET gauge_testing)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/host/testing/include/gauge" DESTINATION include)
  foreach(archive IN LISTS GAUGE_TESTING_ARCHIVES)
    install(FILES "$<TARGET_FILE:${archive}>" DESTINATION "${GAUGE_INSTALL_PLATFORM_DIR}/testing")
  endforeach()
  # The engine's workers confine themselves with libseccomp: its archive goes
  # with the others, so a gauge project links without the system's package.
  if(NOT WIN32)
    find_library(GAUGE_SECCOMP_ARCHIVE NAMES libseccomp.a REQUIRED)
    install(FILES "${GAUGE_SECCOMP_ARCHIVE}" DESTINATION "${GAUGE_INSTALL_PLATFORM_DIR}/testing")
  endif()
endif()
# --- end of the test API

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/GaugeSdkConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/GaugeSdkConfig.cmake" INSTALL_DESTINATION "${GAUGE_INSTALL_CMAKE_DIR}")
# Written with no pointer size: the check ARCH_INDEPENDENT skips would still
# name this tree's, and the file must be the same bytes from both trees (the
# two release archives unpack into one folder).
set(_gauge_pointer_size "${CMAKE_SIZEOF_VOID_P}")
unset(CMAKE_SIZEOF_VOID_P)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/GaugeSdkConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
set(CMAKE_SIZEOF_VOID_P "${_gauge_pointer_size}")
install(FILES "${PROJECT_BINARY_DIR}/GaugeSdkConfig.cmake" "${PROJECT_BINARY_DIR}/GaugeSdkConfigVersion.cmake"
              "${CMAKE_CURRENT_LIST_DIR}/GaugePlugin.cmake" "${CMAKE_CURRENT_LIST_DIR}/GaugeScenarioTest.cmake"
        DESTINATION "${GAUGE_INSTALL_CMAKE_DIR}")
install(DIRECTORY "${CMAKE_CURRENT_LIST_DIR}/exports" "${CMAKE_CURRENT_LIST_DIR}/toolchains"
        DESTINATION "${GAUGE_INSTALL_CMAKE_DIR}")
install(PROGRAMS "${CMAKE_CURRENT_LIST_DIR}/wine-run" DESTINATION bin RENAME gauge-wine-run)

install(DIRECTORY "${PROJECT_SOURCE_DIR}/assets/" DESTINATION "${GAUGE_INSTALL_SHARE_DIR}/assets")
# With their modes: ./check, the scaffold's one command, is a program.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/tools/template/" DESTINATION "${GAUGE_INSTALL_SHARE_DIR}/template"
        USE_SOURCE_PERMISSIONS)
install(PROGRAMS "${PROJECT_SOURCE_DIR}/tools/gauge-new" DESTINATION bin)
foreach(tool gauge-pbg gauge-font)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
  endif()
endforeach()
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/" DESTINATION "share/doc/gauge-sdk")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "share/doc/gauge-sdk")

# ---- examples the authoring guide sends its readers to ----------------------
# share/gauge-sdk/examples/c_gauge/  a gauge written in C (the SDK's own C test
#                                    gauge), its panel, scenario and golden
# share/gauge-sdk/examples/service_examples.cpp  the guide's example of each
#                                    host service, as the SDK's build compiles it
# tests/sdk/install_scaffold.cmake checks that every path the guide names under
# the prefix is installed.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/tests/sdk/c_gauge/" DESTINATION "${GAUGE_INSTALL_SHARE_DIR}/examples/c_gauge")
install(FILES "${PROJECT_SOURCE_DIR}/tests/sdk/service_examples.cpp" DESTINATION "${GAUGE_INSTALL_SHARE_DIR}/examples")
