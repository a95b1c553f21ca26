# Runs the duplicate-symbol check over the fixture libraries (duplicate_symbol_fixture.cpp) and
# checks its verdict and what it names. Script mode; CHECK_SCRIPT, NM, LIBRARY_A..C and WORK_DIR
# are given.
cmake_minimum_required(VERSION 3.25)

set(failures "")

# Runs the check over the libraries; sets `rc` and `output` (stdout and stderr).
function(run_check)
  if(NOT DEFINED nm)
    set(nm "${NM}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DNM=${nm} -P ${CHECK_SCRIPT} ${ARGN}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc "${result}" PARENT_SCOPE)
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

# Case 1: A and B share the planted strong function and variable: the check fails and names both,
# with both libraries, and names none of the weak, unique or local definitions.
run_check(${LIBRARY_A} ${LIBRARY_B})
if(rc EQUAL 0)
  string(APPEND failures "A+B: the check passed although PlantedTwice and plantedValue are defined twice\n")
endif()
get_filename_component(name_a "${LIBRARY_A}" NAME)
get_filename_component(name_b "${LIBRARY_B}" NAME)
foreach(planted "PlantedTwice()" "plantedValue")
  string(FIND "${output}" "${planted} is defined in " at)
  if(at LESS 0)
    string(APPEND failures "A+B: ${planted} is not named:\n${output}\n")
  endif()
endforeach()
foreach(name IN ITEMS "${name_a}(" "${name_b}(")
  string(FIND "${output}" "${name}" at)
  if(at LESS 0)
    string(APPEND failures "A+B: the place ${name}...) is not named:\n${output}\n")
  endif()
endforeach()
foreach(shared "SharedInline" "SharedTemplate" "SharedInlineVirtual" "SharedCounter" "LocalHelper" "UseShared")
  string(FIND "${output}" "${shared}" at)
  if(at GREATER_EQUAL 0)
    string(APPEND failures "A+B: ${shared} is named though it may be defined in both:\n${output}\n")
  endif()
endforeach()
string(FIND "${output}" "2 symbol(s) defined twice" at)
if(at LESS 0)
  string(APPEND failures "A+B: the count is not 2 (PlantedTwice and plantedValue):\n${output}\n")
endif()

# Case 2: A and C meet only in weak, unique and local definitions: the check passes.
run_check(${LIBRARY_A} ${LIBRARY_C})
if(NOT rc EQUAL 0)
  string(APPEND failures "A+C: the check failed though only weak definitions meet:\n${output}\n")
endif()

# Case 3: one library alone has nothing twice.
run_check(${LIBRARY_B})
if(NOT rc EQUAL 0)
  string(APPEND failures "B alone: the check failed:\n${output}\n")
endif()

# Case 4: a listing the check cannot read (an nm of another output form) fails the check rather
# than passing as a listing without duplicates.
set(nm "${WORK_DIR}/other_nm.sh")
file(WRITE "${nm}" "#!/bin/sh\necho '0000000000000000 T PlantedTwice'\n")
file(CHMOD "${nm}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
run_check(${LIBRARY_A} ${LIBRARY_B})
string(FIND "${output}" "cannot read the output" at)
if(rc EQUAL 0 OR at LESS 0)
  string(APPEND failures "unreadable listing: not refused:\n${output}\n")
endif()
unset(nm)

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
