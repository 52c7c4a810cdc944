# add_gauge_plugin(<name> SOURCES <file>... [LIBRARIES <target>...])
#
# Builds a gauge plug-in the way a host loads it: a shared library called
# <name>.so or <name>.dll (no "lib" prefix), with the gauge runtime linked in
# statically and exactly the five DLL* exports visible, undecorated. Floating
# point and static-runtime settings come from GaugeFlags.cmake.
#
#   add_gauge_plugin(mygauge SOURCES mygauge.cpp)
#
# The output lands in ${CMAKE_BINARY_DIR}/plugins so a host or a test finds
# every plug-in in one place; GAUGE_PLUGIN_DIR names that directory.

set(GAUGE_PLUGIN_DIR "${CMAKE_BINARY_DIR}/plugins" CACHE INTERNAL "Where gauge plug-ins are built")
set(GAUGE_PLUGIN_EXPORTS_DIR "${CMAKE_CURRENT_LIST_DIR}/exports" CACHE INTERNAL "")

function(add_gauge_plugin name)
  cmake_parse_arguments(PARSE_ARGV 1 GP "" "" "SOURCES;LIBRARIES")
  if(NOT GP_SOURCES)
    message(FATAL_ERROR "add_gauge_plugin(${name}): SOURCES is required")
  endif()
  add_library(${name} MODULE ${GP_SOURCES})
  target_link_libraries(${name} PRIVATE gauge_runtime ${GP_LIBRARIES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY "${GAUGE_PLUGIN_DIR}"
    RUNTIME_OUTPUT_DIRECTORY "${GAUGE_PLUGIN_DIR}")
  if(WIN32)
    # The .def file names the five exports without decoration and nothing else.
    target_sources(${name} PRIVATE "${GAUGE_PLUGIN_EXPORTS_DIR}/gauge_plugin.def")
    target_link_options(${name} PRIVATE -Wl,--kill-at -Wl,--exclude-all-symbols)
  else()
    target_link_options(${name} PRIVATE
      "-Wl,--version-script=${GAUGE_PLUGIN_EXPORTS_DIR}/gauge_plugin.map" -Wl,--no-undefined)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${GAUGE_PLUGIN_EXPORTS_DIR}/gauge_plugin.map")
  endif()
endfunction()
