# GoogleTest for both targets, and gauge_add_test().
#
# Natively the system GoogleTest is used and each test case becomes its own
# CTest test. For 32-bit Windows GoogleTest is built from Debian's sources
# with the cross-compiler, and each test program is one CTest test run under
# Wine (one Wine start per program instead of one per case).

include(GaugePlugin)
gauge_find_googletest()
if(NOT GAUGE_GOOGLETEST_FOUND)
  message(FATAL_ERROR "GoogleTest not found (Debian packages libgtest-dev, libgmock-dev; for the Windows build "
                      "googletest, whose sources it builds from ${GAUGE_GTEST_SOURCE_DIR})")
endif()
if(NOT CMAKE_CROSSCOMPILING)
  include(GoogleTest)
endif()

# The path a test program uses to reach a file of the build or source tree:
# Wine sees the Linux root as drive Z:.
function(gauge_target_path out path)
  if(CMAKE_CROSSCOMPILING AND WIN32)
    set(${out} "Z:${path}" PARENT_SCOPE)
  else()
    set(${out} "${path}" PARENT_SCOPE)
  endif()
endfunction()

gauge_target_path(GAUGE_TEST_PLUGIN_DIR "${GAUGE_PLUGIN_DIR}")
gauge_target_path(GAUGE_TEST_SOURCE_DIR "${PROJECT_SOURCE_DIR}")

# gauge_add_test(<name> SOURCES <file>... [LIBRARIES <target>...] [DEPENDS <target>...])
# DEPENDS names plug-ins the test loads, so they are built first.
# The program sees GAUGE_TEST_PLUGIN_DIR (where plug-ins are, ending in the
# plug-in suffix's directory), GAUGE_TEST_PLUGIN_SUFFIX (".so" or ".dll") and
# GAUGE_TEST_SOURCE_DIR as string macros.
function(gauge_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 GT "" "" "SOURCES;LIBRARIES;DEPENDS")
  add_executable(${name} ${GT_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${GT_LIBRARIES})
  target_compile_definitions(${name} PRIVATE
    GAUGE_TEST_PLUGIN_DIR="${GAUGE_TEST_PLUGIN_DIR}"
    GAUGE_TEST_PLUGIN_SUFFIX="${CMAKE_SHARED_MODULE_SUFFIX}"
    GAUGE_TEST_SOURCE_DIR="${GAUGE_TEST_SOURCE_DIR}")
  if(GT_DEPENDS)
    add_dependencies(${name} ${GT_DEPENDS})
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
  else()
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
