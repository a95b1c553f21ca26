# Build-time guards of the engine's layering (cmake/LayerTable.cmake) and of its static libraries:
#
# pellan3_check_layers()   called once all folders are added. At configure time it fails when a
#                          folder's library links a library that is not below it. At build time
#                          each folder's includes are checked (cmake/CheckLayerIncludes.cmake)
#                          before its library compiles, again whenever one of its sources changes.
# pellan3_check_duplicate_symbols(<target name>)
#                          called once all folders are added: after every static library of the
#                          project is built, fails when a strong global symbol is defined twice
#                          among them (cmake/CheckDuplicateSymbols.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/LayerTable.cmake)

set(PELLAN3_LAYER_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CheckLayerIncludes.cmake)
set(PELLAN3_DUPLICATE_SYMBOL_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CheckDuplicateSymbols.cmake)

function(_pellan3_check_layer_links)
  foreach(entry IN LISTS PELLAN3_LAYER_TABLE)
    pellan3_layer_entry("${entry}" own)
    if(own_TARGET STREQUAL "" OR NOT TARGET ${own_TARGET})
      continue()
    endif()
    get_target_property(linked ${own_TARGET} LINK_LIBRARIES)
    if(NOT linked)
      continue()
    endif()
    foreach(other_entry IN LISTS PELLAN3_LAYER_TABLE)
      pellan3_layer_entry("${other_entry}" other)
      if(other_TARGET STREQUAL "" OR other_TARGET STREQUAL own_TARGET)
        continue()
      endif()
      if(other_TARGET IN_LIST linked AND NOT other_LAYER LESS own_LAYER)
        message(FATAL_ERROR "${own_TARGET} (${own_FOLDER}/, layer ${own_LAYER}) links ${other_TARGET} "
                            "(${other_FOLDER}/, layer ${other_LAYER}): a library links only the layers below it")
      endif()
    endforeach()
  endforeach()
endfunction()

function(_pellan3_check_layer_includes)
  set(stamps "")
  foreach(entry IN LISTS PELLAN3_LAYER_TABLE)
    pellan3_layer_entry("${entry}" own)
    pellan3_layer_sources("${PROJECT_SOURCE_DIR}" "${own_FOLDER}" sources)
    string(MAKE_C_IDENTIFIER "${own_FOLDER}" name)
    set(stamp ${CMAKE_BINARY_DIR}/layer-checks/${name}.checked)
    add_custom_command(OUTPUT ${stamp}
                       COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${PROJECT_SOURCE_DIR} -DFOLDER=${own_FOLDER}
                               -DSTAMP=${stamp} -P ${PELLAN3_LAYER_CHECK_SCRIPT}
                       DEPENDS ${sources} ${PELLAN3_LAYER_CHECK_SCRIPT} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/LayerTable.cmake
                       COMMENT "Checking that the includes of ${own_FOLDER}/ run downward"
                       VERBATIM)
    add_custom_target(pellan3_layer_check_${name} DEPENDS ${stamp})
    if(NOT own_TARGET STREQUAL "" AND TARGET ${own_TARGET})
      add_dependencies(${own_TARGET} pellan3_layer_check_${name})
    endif()
    list(APPEND stamps pellan3_layer_check_${name})
  endforeach()
  # Also folders without a library of their own (the public headers) are checked by every build.
  add_custom_target(pellan3_layer_checks ALL)
  add_dependencies(pellan3_layer_checks ${stamps})
endfunction()

function(pellan3_check_layers)
  _pellan3_check_layer_links()
  _pellan3_check_layer_includes()
endfunction()

# The static libraries built from the project's sources, below `dir` and in its sub-folders.
function(_pellan3_static_libraries dir out_var)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _pellan3_static_libraries(${subdir} below)
    list(APPEND found ${below})
  endforeach()
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

function(pellan3_check_duplicate_symbols name)
  _pellan3_static_libraries(${PROJECT_SOURCE_DIR} libraries)
  set(files "")
  foreach(library IN LISTS libraries)
    list(APPEND files $<TARGET_FILE:${library}>)
  endforeach()
  set(stamp ${CMAKE_BINARY_DIR}/layer-checks/${name}.checked)
  add_custom_command(OUTPUT ${stamp}
                     COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DSTAMP=${stamp} -P ${PELLAN3_DUPLICATE_SYMBOL_SCRIPT}
                             ${files}
                     DEPENDS ${libraries} ${PELLAN3_DUPLICATE_SYMBOL_SCRIPT}
                     COMMENT "Checking that no symbol is defined twice among the project's static libraries"
                     VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${stamp})
endfunction()
