# Plants one include in a small tree per case and runs the layer check over the planted file's
# folder: an include against the layer order must fail the check and be named with its file and
# line; an include that runs downward, or stays in its folder, must pass. Last, the project's own
# folders must all pass. Script mode; CHECK_SCRIPT, SOURCE_ROOT and WORK_DIR are given.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/LayerTable.cmake)

# Each case: "<folder>|<planted file below the tree>|<include line>|<fail or pass>".
set(cases
    # Upward: a lower folder reaching a higher one.
    "core|core/Planted.cpp|#include \"scan/MainController.h\"|fail"
    "core|core/Planted.h|#include \"report/SpyQuery.h\"|fail"
    "config|config/Planted.cpp|#include \"report/HostReportTexts.h\"|fail"
    "config|config/Planted.cpp|#include \"scan/ObjectFactory.h\"|fail"
    "report|report/Planted.cpp|#include \"engines/SmartCache.h\"|fail"
    "engines|engines/Planted.cpp|#include \"scan/ItemCache.h\"|fail"
    "scan|scan/Planted.cpp|#include \"scan/module/HostTable.h\"|fail"
    "include/pellan3|include/pellan3/Planted.h|#include \"core/Locks.h\"|fail"
    "platform|platform/src/Planted.cpp|#include \"pellan3/DsUnknown.h\"|fail"
    # Sideways: two folders of one layer.
    "report|report/Planted.cpp|#include \"repair/Quarantine.h\"|fail"
    "netprotect|netprotect/Planted.cpp|#include \"core/Locks.h\"|fail"
    # Angle brackets and spaced directives are includes too.
    "engines|engines/Planted.cpp|#include <scan/MainController.h>|fail"
    "core|core/Planted.cpp|  #  include \"config/EngCfg.h\"|fail"
    # Project folders outside the engine.
    "core|core/Planted.cpp|#include \"tests/support/machine_fixture.h\"|fail"
    "scan|scan/Planted.cpp|#include \"suite/common/standin_log.h\"|fail"
    # Downward and within the folder.
    "report|report/Planted.cpp|#include \"config/BlackWhiteRuleTypes.h\"|pass"
    "engines|engines/Planted.cpp|#include \"repair/Quarantine.h\"|pass"
    "scan/module|scan/module/Planted.cpp|#include \"scan/MainController.h\"|pass"
    "config|config/Planted.cpp|#include \"netprotect/IpAddrSegment.h\"|pass"
    "core|core/Planted.cpp|#include \"core/Locks.h\"|pass"
    "core|core/Planted.cpp|#include \"pellan3/DsUnknown.h\"|pass"
    "include/pellan3|include/pellan3/Planted.h|#include \"winsim/types.h\"|pass"
    # Headers beside the source and system or library headers.
    "scan|scan/Planted.cpp|#include \"Planted.h\"|pass"
    "core|core/Planted.cpp|#include <openssl/sha.h>|pass"
    # A file of scan/module/ is not one of scan/'s sources.
    "scan|scan/module/Planted.cpp|#include \"scan/module/HostTable.h\"|pass")

set(failures "")
set(index 0)
foreach(case IN LISTS cases)
  math(EXPR index "${index} + 1")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 folder)
  list(GET fields 1 planted)
  list(GET fields 2 include_line)
  list(GET fields 3 expected)

  set(tree "${WORK_DIR}/case${index}")
  file(REMOVE_RECURSE "${tree}")
  # A line before the include, so the finding must carry the include's own line number (2).
  file(WRITE "${tree}/${planted}" "// planted\n${include_line}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${tree} -DFOLDER=${folder} -P ${CHECK_SCRIPT}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(output "${out}${err}")
  if(expected STREQUAL "fail")
    string(FIND "${output}" "${planted}:2: includes " at)
    if(rc EQUAL 0)
      string(APPEND failures "case ${index} (${folder}: ${include_line}): passed, expected to fail\n")
    elseif(at LESS 0)
      string(APPEND failures "case ${index} (${folder}: ${include_line}): failed without naming ${planted}:2:\n${output}\n")
    endif()
  elseif(NOT rc EQUAL 0)
    string(APPEND failures "case ${index} (${folder}: ${include_line}): failed, expected to pass:\n${output}\n")
  endif()
endforeach()

# The project's own folders, as the build checks them.
foreach(entry IN LISTS PELLAN3_LAYER_TABLE)
  pellan3_layer_entry("${entry}" row)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${SOURCE_ROOT} -DFOLDER=${row_FOLDER} -P ${CHECK_SCRIPT}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(APPEND failures "the project's ${row_FOLDER}/ fails the check:\n${out}${err}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
