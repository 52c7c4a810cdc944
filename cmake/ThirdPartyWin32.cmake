# ThirdPartyWin32.cmake - SDL2 and Dear ImGui for the 32-bit Windows
# workbench (gauge-host.exe view). host/app includes it in the cross build.
#
# Debian packages neither for MinGW. tools/third_party/win32-deps builds SDL2
# static from Debian's source package into <build>/third_party (the first
# configure of a build tree, about two minutes; later ones find it ready),
# and ImGui's core and its SDL2 back ends are compiled here from Debian's
# ImGui source package, the version the native build links. Defines:
#
#   SDL2::SDL2             libSDL2.a with the Windows libraries it needs
#   gauge_imgui_backends   ImGui, its SDL2 and SDL_Renderer back ends
#
# GAUGE_WIN32_VIEW=OFF builds gauge-host.exe without its window (no apt
# needed); the view command then says so.
option(GAUGE_WIN32_VIEW "Build gauge-host.exe's view window (SDL2 and ImGui from Debian's sources)" ON)
if(NOT GAUGE_WIN32_VIEW)
  return()
endif()

set(GAUGE_WIN32_THIRD_PARTY "${PROJECT_BINARY_DIR}/third_party")
cmake_host_system_information(RESULT _gauge_cores QUERY NUMBER_OF_LOGICAL_CORES)
if(_gauge_cores GREATER 4)
  set(_gauge_cores 4)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Quick when ready: the script compares its stamp and returns.
execute_process(COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/tools/third_party/win32-deps"
                        "${GAUGE_WIN32_THIRD_PARTY}" "${PROJECT_SOURCE_DIR}" ${_gauge_cores}
                RESULT_VARIABLE _gauge_deps_status)
if(NOT _gauge_deps_status EQUAL 0)
  message(FATAL_ERROR "SDL2 and Dear ImGui for the Windows workbench could not be built (above); "
                      "configure with -DGAUGE_WIN32_VIEW=OFF to build gauge-host.exe without its window")
endif()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/tools/third_party/win32-deps" "${GAUGE_WIN32_THIRD_PARTY}/ready")

set(_gauge_sdl2 "${GAUGE_WIN32_THIRD_PARTY}/sdl2")
add_library(SDL2::SDL2 STATIC IMPORTED GLOBAL)
set_target_properties(SDL2::SDL2 PROPERTIES
  IMPORTED_LOCATION "${_gauge_sdl2}/lib/libSDL2.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_gauge_sdl2}/include/SDL2"
  # gauge-host.exe has its own main and stays a console program.
  INTERFACE_COMPILE_DEFINITIONS "SDL_MAIN_HANDLED"
  INTERFACE_LINK_LIBRARIES "user32;gdi32;winmm;imm32;ole32;oleaut32;version;uuid;advapi32;setupapi;shell32")

file(STRINGS "${GAUGE_WIN32_THIRD_PARTY}/imgui.tree" _gauge_imgui)
add_library(gauge_imgui_backends STATIC
  "${_gauge_imgui}/imgui.cpp" "${_gauge_imgui}/imgui_draw.cpp" "${_gauge_imgui}/imgui_tables.cpp"
  "${_gauge_imgui}/imgui_widgets.cpp"
  "${_gauge_imgui}/backends/imgui_impl_sdl.cpp" "${_gauge_imgui}/backends/imgui_impl_sdlrenderer.cpp")
target_include_directories(gauge_imgui_backends SYSTEM PUBLIC "${_gauge_imgui}" "${_gauge_imgui}/backends")
target_link_libraries(gauge_imgui_backends PUBLIC SDL2::SDL2)
# Foreign code: its warnings are not ours to fix.
target_compile_options(gauge_imgui_backends PRIVATE -w)
