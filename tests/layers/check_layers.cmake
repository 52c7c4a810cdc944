# check_layers.cmake - the host's layers only look down, and the front-ends
# reach plug-in code only through the engine.
#
#   cmake -DSOURCE=<source dir> -P tests/layers/check_layers.cmake
#
# Every host part includes the others by folder ("core/host.h"), so a file's
# includes say which layer they reach. The rules:
#   - a layer includes only itself and the layers below it
#     (app > testing > engine > core > loader > formats, process > output);
#   - host/app includes none of the core's private headers (the host state,
#     the call context, the core's text helpers);
#   - host/app drives no Host directly (DrawFrame, ClickPanel on a Host) and
#     starts no worker process: the engine is its one door to plug-in code.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED SOURCE)
  message(FATAL_ERROR "check_layers: -DSOURCE=<source dir> is required")
endif()

set(rank_app 7)
set(rank_testing 6)
set(rank_engine 5)
set(rank_core 4)
set(rank_loader 3)
set(rank_formats 2)
set(rank_process 2)
set(rank_output 1)
set(private_core_headers core/host_state.h core/call_context.h core/core_text.h)

file(GLOB_RECURSE sources RELATIVE "${SOURCE}/host" "${SOURCE}/host/*.h" "${SOURCE}/host/*.cpp")
list(SORT sources)
set(faults "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" layer "${source}")
  if(NOT DEFINED rank_${layer})
    continue()
  endif()
  file(STRINGS "${SOURCE}/host/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" header "${line}")
    string(REGEX MATCH "^[^/]+" target "${header}")
    if(NOT header MATCHES "/" )
      # A bare name is only allowed for a header beside the file itself.
      get_filename_component(dir "${SOURCE}/host/${source}" DIRECTORY)
      if(EXISTS "${SOURCE}/host/${header}" OR NOT EXISTS "${dir}/${header}")
        continue()
      endif()
      list(APPEND faults "host/${source}: includes \"${header}\" by its bare name; name its folder (\"${layer}/...\")")
      continue()
    endif()
    if(NOT DEFINED rank_${target})
      continue() # gauge/abi/..., third-party headers
    endif()
    if(rank_${target} GREATER rank_${layer} OR (rank_${target} EQUAL rank_${layer} AND NOT target STREQUAL layer))
      list(APPEND faults "host/${source}: the ${layer} layer includes \"${header}\" of the ${target} layer, which is not below it")
    endif()
    if(layer STREQUAL "app" AND header IN_LIST private_core_headers)
      list(APPEND faults "host/${source}: a front-end includes the core's private \"${header}\"")
    endif()
  endforeach()
  if(layer STREQUAL "app")
    file(STRINGS "${SOURCE}/host/${source}" calls REGEX "Worker::Start|host\\(\\)\\.DrawFrame|host\\.DrawFrame|host_->DrawFrame|host\\(\\)\\.ClickPanel|host\\.ClickPanel")
    foreach(call IN LISTS calls)
      string(STRIP "${call}" call)
      list(APPEND faults "host/${source}: a front-end drives plug-in code around the engine: ${call}")
    endforeach()
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "check_layers:\n${text}")
endif()
list(LENGTH sources count)
message(STATUS "check_layers: ${count} files keep to their layers")
