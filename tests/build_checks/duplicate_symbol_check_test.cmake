# Runs the duplicate-symbol check over the fixture libraries and checks its verdict and what it
# names. Script mode; CHECK_SCRIPT, NM, CXX, AR, FIXTURE_SOURCE and WORK_DIR are given. The
# fixtures are built here, in WORK_DIR, and removed at the end: A and B each plant a strong
# function and a strong variable of the same names; C plants nothing. All three define the same
# inline function, template, inline virtual class and inline function's static, which must not
# count. Built without optimisation so those weak copies are really emitted.
cmake_minimum_required(VERSION 3.25)

set(failures "")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
foreach(side A B C)
  set(definitions -DFIXTURE_SIDE=${side})
  if(NOT side STREQUAL "C")
    list(APPEND definitions -DFIXTURE_PLANTS_DUPLICATES)
  endif()
  set(object "${WORK_DIR}/fixture_${side}.o")
  set(LIBRARY_${side} "${WORK_DIR}/libduplicate_symbol_fixture_${side}.a")
  execute_process(COMMAND ${CXX} -std=c++20 -O0 ${definitions} -c ${FIXTURE_SOURCE} -o ${object}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    execute_process(COMMAND ${AR} rcs ${LIBRARY_${side}} ${object}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "fixture ${side} could not be built:\n${out}${err}")
  endif()
endforeach()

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

file(REMOVE_RECURSE "${WORK_DIR}")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
