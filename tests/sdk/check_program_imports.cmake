# check_program_imports.cmake - the Windows build's command-line program
# (gauge-host.exe: run, validate, info, and every command's start) imports
# none of the window's system libraries, whose loading under Wine cost each
# start as much as a validation's checks; the view's own program
# (gauge-view.exe, which gauge-host.exe view runs) has them.
#
#   cmake -DWIN32_BUILD=<build/win32> -DOBJDUMP=<i686-w64-mingw32-objdump> -P check_program_imports.cmake
cmake_minimum_required(VERSION 3.25)
set(app "${WIN32_BUILD}/host/app")
if(NOT EXISTS "${app}/gauge-host.exe" OR NOT OBJDUMP)
  message("SKIPPED: no Windows build in ${WIN32_BUILD}, or no MinGW objdump")
  return()
endif()
function(imports program out)
  execute_process(COMMAND "${OBJDUMP}" -p "${app}/${program}" OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${app}/${program} failed (${status})")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${dump}")
  string(REPLACE "DLL Name: " "" names "${names}")
  string(TOUPPER "${names}" names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
set(window_libraries USER32.DLL GDI32.DLL IMM32.DLL OLE32.DLL OLEAUT32.DLL SHELL32.DLL WINMM.DLL VERSION.DLL)
imports(gauge-host.exe host)
foreach(library IN LISTS window_libraries)
  if(library IN_LIST host)
    message(FATAL_ERROR "gauge-host.exe imports ${library} (all: ${host}): the window's libraries belong to gauge-view.exe")
  endif()
endforeach()
if(NOT EXISTS "${app}/gauge-view.exe")
  message(FATAL_ERROR "no gauge-view.exe beside gauge-host.exe: gauge-host.exe view has no window to run")
endif()
imports(gauge-view.exe view)
if(NOT "USER32.DLL" IN_LIST view)
  message(FATAL_ERROR "gauge-view.exe does not import USER32.DLL (all: ${view}): it has no window")
endif()
