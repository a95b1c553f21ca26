# The engine's folders in layers, lowest first; read by the build (cmake/Layers.cmake) and by the
# include check (cmake/CheckLayerIncludes.cmake). A folder may include and link only folders of a
# lower layer; folders of one layer know nothing of each other. The public interface folder
# include/pellan3/ sits just above the platform, so every layer can reach a higher one through it.
# netprotect/ includes only the platform and is read by the configuration, so it sits beside core.
# The configuration sits below report/ and repair/: the reports read the configuration object.
# strongmode/ (the strong-mode checker) sits above the engines and below the controller it serves,
# which it reaches through pellan3/StrongModeHost.h.
# dnsprotect/ asks the cloud through the engines' binding and record store, so it sits above
# engines/; the front fix of scan/ holds a DNS-protection object.
#
# Each entry is "layer|folder|include prefix|library target".
set(PELLAN3_LAYER_TABLE
    "0|platform|winsim|winsim"
    "1|include/pellan3|pellan3|"
    "2|core|core|pellan3_core"
    "2|netprotect|netprotect|pellan3_netprotect"
    "3|config|config|pellan3_config"
    "4|report|report|pellan3_report"
    "4|repair|repair|pellan3_repair"
    "5|engines|engines|pellan3_engines"
    "6|strongmode|strongmode|pellan3_strongmode"
    "6|dnsprotect|dnsprotect|pellan3_dnsprotect"
    "7|scan|scan|pellan3_scan"
    "8|scan/module|scan/module|pellan3_dll")

# Splits one entry of the table into <prefix>_LAYER, _FOLDER, _INCLUDE and _TARGET.
macro(pellan3_layer_entry entry prefix)
  string(REPLACE "|" ";" _pellan3_fields "${entry}")
  list(GET _pellan3_fields 0 ${prefix}_LAYER)
  list(GET _pellan3_fields 1 ${prefix}_FOLDER)
  list(GET _pellan3_fields 2 ${prefix}_INCLUDE)
  list(GET _pellan3_fields 3 ${prefix}_TARGET)
endmacro()

# The sources of one folder of the table below `root`: its *.h and *.cpp files, without those of
# the folders inside it (scan/module/ is a layer of its own); the platform's with its sub-folders.
function(pellan3_layer_sources root folder out_var)
  # In the build, a file added to the folder re-runs the configure step, so its check sees it.
  set(watch "")
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set(watch CONFIGURE_DEPENDS)
  endif()
  if(folder STREQUAL "platform")
    file(GLOB_RECURSE found LIST_DIRECTORIES false ${watch} "${root}/${folder}/*.h" "${root}/${folder}/*.cpp")
  else()
    file(GLOB found LIST_DIRECTORIES false ${watch} "${root}/${folder}/*.h" "${root}/${folder}/*.cpp")
  endif()
  list(SORT found)
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()
