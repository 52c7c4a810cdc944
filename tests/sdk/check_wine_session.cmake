# check_wine_session.cmake - runs of cmake/wine-run started together on a
# cold prefix (ctest -j on a fresh build tree) take turns at starting the
# session: each program runs only once the session's own processes are up
# without its handles. Stand-ins for `wineserver` (its -p makes the server's
# socket where the runner looks for it) and `wine` (cmd.exe takes a moment,
# then marks the session up; any other program notes whether it was up).
#
#   cmake -DWINE_RUN=<cmake/wine-run> -DWORK=<dir> -P check_wine_session.cmake
file(REMOVE_RECURSE "${WORK}")
set(fake "${WORK}/fake-bin")
file(MAKE_DIRECTORY "${fake}" "${WORK}/tmp" "${WORK}/tree/tests")
file(WRITE "${WORK}/tree/CMakeCache.txt" "")
file(WRITE "${WORK}/tree/wineprefix/system.reg" "")
file(WRITE "${WORK}/tree/tests/prog.exe" "")
file(WRITE "${fake}/wineserver" [=[#!/bin/sh
case "$1" in
  -p*)
    dir="${TMPDIR}/.wine-$(id -u)/$(stat -c '%d %i' "$WINEPREFIX" | { read -r d i && printf 'server-%x-%x' "$d" "$i"; })"
    mkdir -p "$dir"
    python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$dir/socket" 2>/dev/null
    ;;
esac
exit 0
]=])
file(WRITE "${fake}/wine" [=[#!/bin/sh
if [ "$1" = cmd.exe ]; then
  sleep 1
  touch "$WINEPREFIX/session-up"
  exit 0
fi
if [ -f "$WINEPREFIX/session-up" ]; then echo up > "$WINEPREFIX/ran-$$"; else echo cold > "$WINEPREFIX/ran-$$"; fi
]=])
file(CHMOD "${fake}/wine" "${fake}/wineserver" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(ENV{PATH} "${fake}:$ENV{PATH}")
set(ENV{TMPDIR} "${WORK}/tmp")
unset(ENV{WINEPREFIX})
set(program "${WORK}/tree/tests/prog.exe")
# The commands of one execute_process run at once, as a pipeline; three of
# them come while the first is still starting the session (its server's
# socket there, its cmd.exe not yet done).
set(later sh -c "sleep 0.4 && exec \"$0\" \"$1\"" "${WINE_RUN}" "${program}")
execute_process(COMMAND "${WINE_RUN}" "${program}" COMMAND ${later} COMMAND ${later} COMMAND ${later}
                RESULTS_VARIABLE statuses OUTPUT_QUIET ERROR_QUIET)
file(GLOB ran "${WORK}/tree/wineprefix/ran-*")
set(faults "")
list(LENGTH ran count)
if(NOT count EQUAL 4)
  list(APPEND faults "${count} of 4 runs reached their program (exit statuses ${statuses})")
endif()
foreach(file IN LISTS ran)
  file(READ "${file}" state)
  if(NOT state STREQUAL "up\n")
    list(APPEND faults "a program ran before the session was up: it would have started the session with its own handles")
  endif()
endforeach()
if(faults)
  string(REPLACE ";" "\n" faults "${faults}")
  message(FATAL_ERROR "${faults}")
endif()
