# The host's channel against a plug-in that attacks it from inside the
# worker: one build of channel_hostile.cpp per attack, each named after it,
# and one table test over them (channel_test.cpp). Natively and as the
# 32-bit Windows build under Wine, for every attack that exists there.
set(CHANNEL_HOSTILE_OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/channel_plugins")
gauge_target_path(CHANNEL_HOSTILE_DIR "${CHANNEL_HOSTILE_OUTPUT}")
set(_channel_attacks write_ring forge_done scribble_written scribble_taken forge_then_crash exit_silently)
if(NOT WIN32)
  list(APPEND _channel_attacks ignored_segv blocked_signals)
endif()
set(_channel_plugins "")
foreach(_attack IN LISTS _channel_attacks)
  add_gauge_plugin(channel_${_attack} SOURCES channel_hostile.cpp channel_hostile_os.cpp OUTPUT_DIRECTORY "${CHANNEL_HOSTILE_OUTPUT}")
  target_compile_definitions(channel_${_attack} PRIVATE CHANNEL_ATTACK="${_attack}")
  target_include_directories(channel_${_attack} PRIVATE "${PROJECT_SOURCE_DIR}/host")
  # The attacks must happen as written: the undefined-behaviour sanitizer
  # would stop the bad store before it is made.
  if(GAUGE_SANITIZE)
    target_compile_options(channel_${_attack} PRIVATE -fno-sanitize=undefined)
  endif()
  list(APPEND _channel_plugins channel_${_attack})
endforeach()

gauge_add_test(channel_hardening_tests
  SOURCES channel_test.cpp ../host_app/process.cpp
  LIBRARIES gauge_json gauge_stb
  DEPENDS gauge-host ${_channel_plugins})
target_compile_definitions(channel_hardening_tests PRIVATE
  GAUGE_HOST_PROGRAM="${_hardening_host}" CHANNEL_HOSTILE_DIR="${CHANNEL_HOSTILE_DIR}")

# The supervisor's checks on their own, against bytes no worker writes.
gauge_add_test(channel_frame_tests
  SOURCES channel_frames_test.cpp
  LIBRARIES gauge_host_engine)
