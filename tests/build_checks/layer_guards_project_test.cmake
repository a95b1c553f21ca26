# The layer guards of cmake/Layers.cmake in small projects of their own:
# - links: one library of the layer table links another; configuring must fail exactly when the
#   linked library is not below the linking one;
# - includes: a core/ library whose source includes a header of another folder; building must
#   fail on an upward include, naming it, before the source is compiled, and succeed otherwise.
# Script mode; LAYERS_SCRIPT (cmake/Layers.cmake) and WORK_DIR are given. A build case's project
# is removed once it is judged (its output is in the failure text).
cmake_minimum_required(VERSION 3.25)

# Each case: "<linking library>|<linked library>|<fail or pass>".
set(cases
    "pellan3_core|pellan3_scan|fail"          # upward, as the old cycle ran
    "pellan3_config|pellan3_report|fail"      # upward by one layer
    "pellan3_report|pellan3_repair|fail"      # sideways within a layer
    "pellan3_netprotect|pellan3_core|fail"    # sideways within a layer
    "pellan3_engines|pellan3_dll|fail"        # up to the module
    "pellan3_report|pellan3_config|pass"
    "pellan3_scan|pellan3_engines|pass"
    "pellan3_config|pellan3_netprotect|pass")

set(failures "")
set(index 0)
foreach(case IN LISTS cases)
  math(EXPR index "${index} + 1")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 linking)
  list(GET fields 1 linked)
  list(GET fields 2 expected)

  set(project "${WORK_DIR}/link_case${index}")
  file(REMOVE_RECURSE "${project}")
  file(WRITE "${project}/empty.cpp" "")
  file(WRITE "${project}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(layer_link_case LANGUAGES CXX)
include(${LAYERS_SCRIPT})
add_library(${linking} STATIC empty.cpp)
add_library(${linked} STATIC empty.cpp)
target_link_libraries(${linking} PUBLIC ${linked})
pellan3_check_layers()
")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${project} -B ${project}/build
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(output "${out}${err}")
  if(expected STREQUAL "fail")
    string(FIND "${output}" "links ${linked}" at)
    if(rc EQUAL 0)
      string(APPEND failures "case ${index} (${linking} links ${linked}): configured, expected to fail\n")
    elseif(at LESS 0)
      string(APPEND failures "case ${index} (${linking} links ${linked}): failed without naming the link:\n${output}\n")
    endif()
  elseif(NOT rc EQUAL 0)
    string(APPEND failures "case ${index} (${linking} links ${linked}): failed, expected to configure:\n${output}\n")
  endif()
endforeach()

# Each build case: "<include line of core/Planted.cpp>|<fail or pass>".
set(build_cases
    "#include \"scan/MainController.h\"|fail"
    "#include \"report/SpyQuery.h\"|fail"
    "#include \"core/Locks.h\"|pass"
    "#include \"winsim/types.h\"|pass")
set(index 0)
foreach(case IN LISTS build_cases)
  math(EXPR index "${index} + 1")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 include_line)
  list(GET fields 1 expected)

  set(project "${WORK_DIR}/build_case${index}")
  file(REMOVE_RECURSE "${project}")
  # The headers exist, so only the layer check can fail the build.
  foreach(header core/Locks.h scan/MainController.h report/SpyQuery.h winsim/types.h)
    file(WRITE "${project}/headers/${header}" "#pragma once\n")
  endforeach()
  file(WRITE "${project}/core/Planted.cpp" "${include_line}\nint Planted() { return 1; }\n")
  file(WRITE "${project}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(layer_build_case LANGUAGES CXX)
include(${LAYERS_SCRIPT})
add_library(pellan3_core STATIC core/Planted.cpp)
target_include_directories(pellan3_core PRIVATE headers)
pellan3_check_layers()
")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${project} -B ${project}/build
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(APPEND failures "build case ${index} (${include_line}): configure failed:\n${out}${err}\n")
    continue()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${project}/build
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(output "${out}${err}")
  file(GLOB_RECURSE objects "${project}/build/*Planted.cpp.o")
  if(expected STREQUAL "fail")
    string(FIND "${output}" "core/Planted.cpp:1: includes " at)
    if(rc EQUAL 0)
      string(APPEND failures "build case ${index} (${include_line}): built, expected to fail\n")
    elseif(at LESS 0)
      string(APPEND failures "build case ${index} (${include_line}): failed without naming core/Planted.cpp:1:\n${output}\n")
    elseif(objects)
      string(APPEND failures "build case ${index} (${include_line}): the source was compiled before the check\n")
    endif()
  elseif(NOT rc EQUAL 0)
    string(APPEND failures "build case ${index} (${include_line}): failed, expected to build:\n${output}\n")
  endif()
  # What the case built (a core library of its own) does not stay beside the project's.
  file(REMOVE_RECURSE "${project}")
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
