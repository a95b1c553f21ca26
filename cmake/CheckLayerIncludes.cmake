# Fails when a source of one engine folder includes a header of a folder that is not below it in
# the layer table (cmake/LayerTable.cmake): a higher folder, a folder of the same layer, or a
# project folder outside the engine (tools, stand-ins, tests). Run in script mode:
#
#   cmake -DSOURCE_ROOT=<tree> -DFOLDER=<folder of the table> [-DSTAMP=<file>] -P CheckLayerIncludes.cmake
#
# Every finding is printed as "<file>:<line>: ..." on a line of its own before the script fails; on success the stamp
# file, when given, is written so the build runs the check again only when a source changes.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/LayerTable.cmake)

if(NOT SOURCE_ROOT OR NOT FOLDER)
  message(FATAL_ERROR "CheckLayerIncludes: SOURCE_ROOT and FOLDER are required")
endif()

set(own_layer "")
foreach(entry IN LISTS PELLAN3_LAYER_TABLE)
  pellan3_layer_entry("${entry}" row)
  if(row_FOLDER STREQUAL FOLDER)
    set(own_layer ${row_LAYER})
  endif()
endforeach()
if(own_layer STREQUAL "")
  message(FATAL_ERROR "CheckLayerIncludes: ${FOLDER} is not a folder of the layer table")
endif()

pellan3_layer_sources("${SOURCE_ROOT}" "${FOLDER}" sources)

# The table entry an included path belongs to: the longest include prefix it begins with, so
# "scan/module/x.h" is the module's and "scan/x.h" the scan folder's. Empty when none matches.
function(owning_entry path out_var)
  set(best "")
  set(best_length 0)
  foreach(entry IN LISTS PELLAN3_LAYER_TABLE)
    pellan3_layer_entry("${entry}" row)
    string(LENGTH "${row_INCLUDE}/" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL "${row_INCLUDE}/" AND length GREATER best_length)
      set(best "${entry}")
      set(best_length ${length})
    endif()
  endforeach()
  set(${out_var} "${best}" PARENT_SCOPE)
endfunction()

set(findings "")
foreach(source IN LISTS sources)
  file(RELATIVE_PATH shown "${SOURCE_ROOT}" "${source}")
  file(STRINGS "${source}" lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(quote "${CMAKE_MATCH_1}")
    set(path "${CMAKE_MATCH_2}")
    if(NOT path MATCHES "/")
      continue()  # a header beside the source, or a system header
    endif()
    owning_entry("${path}" entry)
    if(entry STREQUAL "")
      # System and library headers come in angle brackets; a quoted path with a folder names one
      # of the project's folders, and the engine has no business with tools, stand-ins or tests.
      if(quote STREQUAL "\"")
        list(APPEND findings "${shown}:${number}: includes \"${path}\", which is no folder of the engine")
      endif()
      continue()
    endif()
    pellan3_layer_entry("${entry}" target)
    if(target_FOLDER STREQUAL FOLDER OR target_LAYER LESS own_layer)
      continue()
    endif()
    list(APPEND findings "${shown}:${number}: includes ${path}, but ${target_FOLDER}/ (layer ${target_LAYER}) is not below ${FOLDER}/ (layer ${own_layer})")
  endforeach()
endforeach()

if(findings)
  # One finding a line, unwrapped, so an editor can jump to each.
  foreach(finding IN LISTS findings)
    message(NOTICE "${finding}")
  endforeach()
  list(LENGTH findings count)
  message(FATAL_ERROR "${count} include(s) of ${FOLDER}/ against the layer order (cmake/LayerTable.cmake): move "
                      "what both folders need down, or reach the higher one through an interface in include/pellan3/.")
endif()
if(STAMP)
  file(WRITE "${STAMP}" "")
endif()
