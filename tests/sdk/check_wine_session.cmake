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
# The registry of a prefix that has named the machine's time zone: the
# runner keeps that zone's keys and drops the other zones (see cmake/wine-run).
set(zones [=[[Software\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\]=])
set(zone_keys "${zones}Alaskan Standard Time] 1\n\"Std\"=\"Alaskan Standard Time\"\n\n${zones}Alaskan Standard Time\\\\Dynamic DST] 1\n\"FirstEntry\"=dword:000007d0\n\n")
set(kept_zone "${zones}Greenwich Standard Time] 1\n\"Std\"=\"Greenwich Standard Time\"\n\n${zones}Greenwich Standard Time\\\\Dynamic DST] 1\n\"FirstEntry\"=dword:000007d0\n\n")
set(other_keys "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Time Zones] 1\n\n[System\\\\CurrentControlSet\\\\Control\\\\TimeZoneInformation] 1\n\"StandardName\"=\"Greenwich Standard Time\"\n\"TimeZoneKeyName\"=\"Greenwich Standard Time\"\n\n")
set(full_registry "WINE REGISTRY Version 2\n\n${zone_keys}${kept_zone}${zones}UTC] 1\n\"Std\"=\"Coordinated Universal Time\"\n\n${other_keys}")
set(trimmed_registry "WINE REGISTRY Version 2\n\n${kept_zone}${other_keys}")
file(WRITE "${WORK}/tree/wineprefix/system.reg" "${full_registry}")
file(WRITE "${WORK}/tree/tests/prog.exe" "")
file(WRITE "${fake}/wineserver" [=[#!/bin/sh
case "$1" in
  -p*)
    echo started >> "$WINEPREFIX/server-starts"
    dir="${TMPDIR}/.wine-$(id -u)/$(stat -c '%d %i' "$WINEPREFIX" | { read -r d i && printf 'server-%x-%x' "$d" "$i"; })"
    mkdir -p "$dir"
    python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$dir/socket" 2>/dev/null
    ;;
  -w)
    # The real one waits until the prefix's server ends: a session's server
    # lingers for minutes.
    if [ -f "$WINEPREFIX/server-starts" ]; then echo waited >> "$WINEPREFIX/waited-for-session"; fi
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
# A stand-in MinGW compiler, which names its runtime DLL: the runner copies
# it into the prefix's system32 (see cmake/wine-run).
file(MAKE_DIRECTORY "${WORK}/tree/wineprefix/drive_c/windows/system32")
file(WRITE "${WORK}/mingw/libgcc_s_dw2-1.dll" "the toolchain's copy\n")
foreach(gcc i686-w64-mingw32-gcc-posix i686-w64-mingw32-gcc)
  file(WRITE "${fake}/${gcc}" "#!/bin/sh\n[ \"$1\" = -print-file-name=libgcc_s_dw2-1.dll ] && echo '${WORK}/mingw/libgcc_s_dw2-1.dll'\n")
  file(CHMOD "${fake}/${gcc}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
# wineboot writes the registry early and ends a moment later.
file(WRITE "${fake}/wineboot" [=[#!/bin/sh
echo booted >> "$WINEPREFIX/boots"
printf 'WINE REGISTRY Version 2\n\n' > "$WINEPREFIX/system.reg"
sleep 1
]=])
file(CHMOD "${fake}/wine" "${fake}/wineserver" "${fake}/wineboot" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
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
# A fault unless the file holds exactly the text.
function(expect_text file text fault)
  set(found "(no file)")
  if(EXISTS "${file}")
    file(READ "${file}" found)
  endif()
  if(NOT found STREQUAL text)
    list(APPEND faults "${fault} (found: ${found})")
    set(faults "${faults}" PARENT_SCOPE)
  endif()
endfunction()
expect_text("${WORK}/tree/wineprefix/drive_c/windows/system32/libgcc_s_dw2-1.dll" "the toolchain's copy\n"
            "the prefix's system32 did not get the toolchain's libgcc_s_dw2-1.dll")
foreach(file IN LISTS ran)
  expect_text("${file}" "up\n" "a program ran before the session was up: it would have started the session with its own handles")
endforeach()
expect_text("${WORK}/tree/wineprefix/system.reg" "${trimmed_registry}"
            "the cold session's start did not keep exactly the machine's time zone of the registry")
# Put back whole: a warm run leaves the registry to its server, the next cold start trims it.
file(WRITE "${WORK}/tree/wineprefix/system.reg" "${full_registry}")
file(REMOVE "${WORK}/tree/wineprefix/.time-zones-trimmed")

# Later runs on the warm prefix go straight to their program: no second start.
# A server that has gone since (its socket removed) is started again first.
function(run_and_expect label starts)
  file(GLOB old "${WORK}/tree/wineprefix/ran-*")
  if(old)
    file(REMOVE ${old})
  endif()
  execute_process(COMMAND "${WINE_RUN}" "${program}" RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  file(GLOB ran "${WORK}/tree/wineprefix/ran-*")
  file(STRINGS "${WORK}/tree/wineprefix/server-starts" started)
  list(LENGTH started count)
  if(NOT status EQUAL 0 OR NOT ran)
    list(APPEND faults "${label}: the program did not run (status ${status})")
  elseif(NOT count EQUAL starts)
    list(APPEND faults "${label}: ${count} server starts in all, ${starts} expected")
  else()
    expect_text("${ran}" "up\n" "${label}: the program ran before the session was up")
  endif()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()
run_and_expect("a run on the warm prefix" 1)
expect_text("${WORK}/tree/wineprefix/system.reg" "${full_registry}" "a run on the warm prefix changed the registry under its server")
file(GLOB sockets "${WORK}/tmp/.wine-*/server-*/socket")
file(REMOVE ${sockets} "${WORK}/tree/wineprefix/session-up")
run_and_expect("a run after the server has gone" 2)
expect_text("${WORK}/tree/wineprefix/system.reg" "${trimmed_registry}" "a cold start did not trim the registry's time zones")

# A prefix not yet made (a fresh build tree): the first run makes it, and the
# three that come while its wineboot is still running wait for that and do
# not take the registry it has written for a made prefix. Had they started
# the lingering session, the maker would wait for that session's server to
# end, minutes later.
file(MAKE_DIRECTORY "${WORK}/fresh/tests")
file(WRITE "${WORK}/fresh/CMakeCache.txt" "")
file(WRITE "${WORK}/fresh/tests/prog.exe" "")
set(program "${WORK}/fresh/tests/prog.exe")
set(later sh -c "sleep 0.4 && exec \"$0\" \"$1\"" "${WINE_RUN}" "${program}")
execute_process(COMMAND "${WINE_RUN}" "${program}" COMMAND ${later} COMMAND ${later} COMMAND ${later}
                RESULTS_VARIABLE statuses OUTPUT_QUIET ERROR_QUIET)
file(GLOB ran "${WORK}/fresh/wineprefix/ran-*")
list(LENGTH ran count)
if(NOT count EQUAL 4)
  list(APPEND faults "a fresh prefix: ${count} of 4 runs reached their program (exit statuses ${statuses})")
endif()
foreach(file IN LISTS ran)
  expect_text("${file}" "up\n" "a fresh prefix: a program ran before the session was up")
endforeach()
expect_text("${WORK}/fresh/wineprefix/boots" "booted\n" "a fresh prefix was not made exactly once")
if(EXISTS "${WORK}/fresh/wineprefix/waited-for-session")
  list(APPEND faults "a fresh prefix: its maker waited for a lingering session's server to end (a run took the prefix for made while wineboot still ran)")
endif()

if(faults)
  string(REPLACE ";" "\n" faults "${faults}")
  message(FATAL_ERROR "${faults}")
endif()
