# Runs gauge-reference --check on copies of the committed docs/services.md,
# docs/validator.md, docs/gauge-authoring.md and the service examples they
# are made from, each with one edit, and expects the exit status and the
# message each edit deserves; then --write must turn a drifted copy back into
# the committed files byte for byte. Run by CTest as reference_drift_caught:
#   cmake -DREFERENCE=<gauge-reference> -DSOURCE=<source tree> -DWORK=<dir> -P check_drift.cmake
file(REMOVE_RECURSE "${WORK}")

# The files gauge-reference reads or writes, relative to the source tree.
set(inputs docs/services.md docs/validator.md docs/gauge-authoring.md tests/sdk/service_examples.cpp)

# A copy of the inputs under WORK/<name> with FIND replaced by REPLACE in FILE
# (REMOVE: the file is left out). @LINE@ in EXPECT becomes the line FIND starts on.
function(drift_copy name file find replace)
  set(root "${WORK}/${name}")
  file(MAKE_DIRECTORY "${root}/docs" "${root}/tests/sdk")
  foreach(doc IN LISTS inputs)
    file(READ "${SOURCE}/${doc}" text)
    if(doc STREQUAL file)
      if(replace STREQUAL "REMOVE")
        continue()
      endif()
      string(FIND "${text}" "${find}" at)
      if(at LESS 0)
        message(FATAL_ERROR "${name}: '${find}' is not in ${doc} any more: mend the case")
      endif()
      string(SUBSTRING "${text}" 0 ${at} before)
      string(REGEX MATCHALL "\n" ends "${before}")
      list(LENGTH ends line)
      math(EXPR line "${line} + 1")
      set(line ${line} PARENT_SCOPE)
      string(REPLACE "${find}" "${replace}" text "${text}")
    endif()
    file(WRITE "${root}/${doc}" "${text}")
  endforeach()
  set(root "${root}" PARENT_SCOPE)
endfunction()

function(drift_case name file find replace status expect)
  set(line 0)
  drift_copy(${name} ${file} "${find}" "${replace}")
  string(REPLACE "@LINE@" "${line}" expect "${expect}")
  execute_process(COMMAND "${REFERENCE}" --check "${root}" RESULT_VARIABLE result ERROR_VARIABLE said OUTPUT_QUIET)
  if(NOT result EQUAL status)
    message(FATAL_ERROR "${name}: exit ${result}, not ${status}; it said: ${said}")
  endif()
  string(FIND "${said}" "${expect}" found)
  if(found LESS 0)
    message(FATAL_ERROR "${name}: expected '${expect}' in what it said: ${said}")
  endif()
endfunction()

# name, file, what is edited, into what, exit status, what it must say
drift_case(service_row docs/services.md "| 5 | [`HostRegisterGauge`]" "| 5 | [`HostRegisterGauges`]" 1
           "docs/services.md:@LINE@: the file has '| 5 | [`HostRegisterGauges`]")
drift_case(service_contract docs/services.md "- **call context:** DLLKill" "- **call context:** DrawGauge" 1
           "docs/services.md:@LINE@: the file has '- **call context:** DrawGauge'")
drift_case(services_line_added docs/services.md "## The other slots\n" "## The other slots\n\nA note.\n" 1
           "the tables give 'The 519 uncatalogued slots")
drift_case(services_missing docs/services.md "" REMOVE 1
           "docs/services.md:1: the file ends where the tables give '# Host services'")
drift_case(check_rule docs/validator.md "| `init.result` | DLLInit returns 1. |" "| `init.result` | DLLInit returns 2. |" 1
           "docs/validator.md:@LINE@: the file has '| `init.result` | DLLInit returns 2. |'")
drift_case(check_added_by_hand docs/validator.md "| `fuzz` | Frames" "| `fuzz.more` | More. |\n| `fuzz` | Frames" 1
           "docs/validator.md:@LINE@: the file has '| `fuzz.more` | More. |'")
drift_case(hand_written_prose docs/validator.md "**Binding.** These checks" "**Binding.** The checks" 0 "")
drift_case(example_missing docs/validator.md "| `clicks.outside` | PASS" "| PASS" 1
           "docs/validator.md: no example result for check `clicks.outside`")
drift_case(example_of_no_check docs/validator.md "| `life.reload` | FAIL" "| `life.reloaded` | FAIL" 1
           "docs/validator.md:@LINE@: an example for `life.reloaded`, which is no check")
drift_case(end_marker_missing docs/validator.md "<!-- checks: end -->" "" 2
           "docs/validator.md: needs one line starting '<!-- checks: generated'")

# The guide's service section follows the slot table's contracts and the
# compiled examples; the prose around it is the guide's own. An example must
# name a service, every service once, and call what it names.
drift_case(guide_contract docs/gauge-authoring.md "- **called from:** DLLKill" "- **called from:** DrawGauge" 1
           "docs/gauge-authoring.md:@LINE@: the file has '- **called from:** DrawGauge'")
drift_case(guide_example_edited docs/gauge-authoring.md "  HostLoadFont(&font);\n}" "  HostLoadFont(&font); /* mine */\n}" 1
           "docs/gauge-authoring.md:@LINE@: the file has '  HostLoadFont(&font); /* mine */'")
drift_case(example_source_changed tests/sdk/service_examples.cpp "switchup.wav\" : \"switchdn.wav" "up.wav\" : \"down.wav" 1
           "the tables give '  HostPlaySound(up ? \"up.wav\" : \"down.wav\");")
drift_case(guide_prose docs/gauge-authoring.md "A gauge calls the host's named services" "A gauge calls named services" 0 "")
drift_case(example_of_no_service tests/sdk/service_examples.cpp "Sounds: HostPlaySound]" "Sounds: HostPlaySounds]" 1
           "tests/sdk/service_examples.cpp:@LINE@: the example names `HostPlaySounds`, which is no named service")
drift_case(example_named_twice tests/sdk/service_examples.cpp "HostAllocate HostFree]" "HostAllocate HostFree HostAllocate]" 1
           "tests/sdk/service_examples.cpp:@LINE@: the example names `HostAllocate`, named already by the example of line @LINE@")
drift_case(example_not_calling tests/sdk/service_examples.cpp "HostPlaySound(up" "PlaySoundFile(up" 1
           ": the example names `HostPlaySound` but does not call it")
drift_case(service_unnamed tests/sdk/service_examples.cpp "Keywords: HostReadInt HostReadFloat" "Keywords: HostReadFloat" 1
           "tests/sdk/service_examples.cpp: no example names `HostReadInt`")
drift_case(example_unclosed tests/sdk/service_examples.cpp "// [example end]\n}  // namespace sounds" "}  // namespace sounds" 2
           ": an example begins inside the one of line ")
drift_case(example_marker_malformed tests/sdk/service_examples.cpp "// [example Sounds: HostPlaySound]" "// [example Sounds HostPlaySound]" 2
           "tests/sdk/service_examples.cpp:@LINE@: an example marker is")
drift_case(guide_end_marker_missing docs/gauge-authoring.md "<!-- services: end -->" "" 2
           "docs/gauge-authoring.md: needs one line starting '<!-- services: generated'")

# --write mends what drifted, all of it at once, and the result is the committed text.
drift_copy(rewrite docs/validator.md "| `init.result` | DLLInit returns 1. |" "| `init.result` | stale |")
file(WRITE "${root}/docs/services.md" "stale\n")
file(READ "${root}/docs/gauge-authoring.md" guide)
string(REGEX REPLACE "(<!-- services: generated[^\n]*\n).*(<!-- services: end -->)" "\\1stale\n\\2" guide "${guide}")
file(WRITE "${root}/docs/gauge-authoring.md" "${guide}")
execute_process(COMMAND "${REFERENCE}" --write "${root}" RESULT_VARIABLE result ERROR_VARIABLE said)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "rewrite: --write exit ${result}: ${said}")
endif()
foreach(doc services.md validator.md gauge-authoring.md)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${root}/docs/${doc}" "${SOURCE}/docs/${doc}"
                  RESULT_VARIABLE different)
  if(NOT different EQUAL 0)
    message(FATAL_ERROR "rewrite: --write made a docs/${doc} other than the committed one")
  endif()
endforeach()
file(GLOB leftovers "${root}/docs/*.tmp*")
if(leftovers)
  message(FATAL_ERROR "rewrite: --write left temporary files: ${leftovers}")
endif()

# A --write that cannot make everything writes nothing.
drift_copy(no_half_write docs/validator.md "<!-- checks: end -->" "")
file(WRITE "${root}/docs/services.md" "stale\n")
execute_process(COMMAND "${REFERENCE}" --write "${root}" RESULT_VARIABLE result ERROR_QUIET)
file(READ "${root}/docs/services.md" kept)
if(NOT result EQUAL 2 OR NOT kept STREQUAL "stale\n")
  message(FATAL_ERROR "no_half_write: exit ${result}, and docs/services.md is '${kept}' (must stay 'stale')")
endif()
message(STATUS "every drift caught; --write gives the committed docs")
