# Fails when a strong global symbol is defined twice among the static libraries given: in two
# libraries, or in two members of one. The linker takes the first definition it meets and never
# looks at the other, so such a copy silently replaces the real function, or fails the link of a
# later program that pulls both. Weak definitions (inline functions, templates, vtables emitted
# with them: nm's W, V) and unique globals (u) are meant to meet and are not counted. Run in script
# mode:
#
#   cmake -DNM=<nm> [-DSTAMP=<file>] -P CheckDuplicateSymbols.cmake <library.a>...
#
# Every symbol defined twice is printed with its places on a line of its own; on success the
# stamp file, when given, is written.
cmake_minimum_required(VERSION 3.25)

if(NOT NM)
  message(FATAL_ERROR "CheckDuplicateSymbols: NM is required")
endif()

# The libraries are the arguments after the script's own name.
set(libraries "")
set(after_script FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(index RANGE 1 ${last})
  set(argument "${CMAKE_ARGV${index}}")
  if(after_script)
    list(APPEND libraries "${argument}")
  elseif(argument STREQUAL "-P")
    math(EXPR script_index "${index} + 1")
  elseif(DEFINED script_index AND index EQUAL script_index)
    set(after_script TRUE)
  endif()
endforeach()
if(NOT libraries)
  message(FATAL_ERROR "CheckDuplicateSymbols: no library given")
endif()

# "<symbol> <library>(<member>)" for every strong global definition.
set(definitions "")
foreach(library IN LISTS libraries)
  # The POSIX output form reads the same from GNU and LLVM nm: one definition a line,
  # "<library>[<member>]: <symbol> <type> <value> <size>".
  execute_process(COMMAND ${NM} --defined-only --print-file-name --format=posix ${library}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "CheckDuplicateSymbols: ${NM} ${library} failed: ${errors}")
  endif()
  get_filename_component(library_name "${library}" NAME)
  # A listing this script cannot read must not pass as a clean one.
  string(REGEX MATCHALL "\\]: [^ \n]+ [A-Za-z] " any_definitions "${listing}")
  if(NOT any_definitions AND listing MATCHES "[^ \n]")
    message(FATAL_ERROR "CheckDuplicateSymbols: cannot read the output of ${NM} for ${library}")
  endif()
  # Strong globals have the upper-case types of code, data, read-only data, zero-filled and small
  # data, and common blocks.
  string(REGEX MATCHALL "\\[[^]\n]*\\]: [^ \n]+ [TDBRGSC] " lines "${listing}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\[([^]]*)\\]: ([^ ]+) [TDBRGSC] $")
      list(APPEND definitions "${CMAKE_MATCH_2} ${library_name}(${CMAKE_MATCH_1})")
    endif()
  endforeach()
endforeach()
list(SORT definitions)

find_program(CXXFILT c++filt)
set(findings "")
set(finding_count 0)
# Reports `symbol` when it has more than one place.
macro(report_when_twice symbol places)
  list(LENGTH ${places} _count)
  if(_count GREATER 1)
    set(_shown "${symbol}")
    if(CXXFILT)
      execute_process(COMMAND ${CXXFILT} "${symbol}" OUTPUT_VARIABLE _shown OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    list(JOIN ${places} ", " _where)
    string(APPEND findings "${_shown} is defined in ${_where}\n")
    math(EXPR finding_count "${finding_count} + 1")
  endif()
endmacro()

set(previous_symbol "")
set(places "")
foreach(definition IN LISTS definitions)
  string(FIND "${definition}" " " space REVERSE)
  string(SUBSTRING "${definition}" 0 ${space} symbol)
  math(EXPR place_start "${space} + 1")
  string(SUBSTRING "${definition}" ${place_start} -1 place)
  if(NOT symbol STREQUAL previous_symbol)
    report_when_twice("${previous_symbol}" places)
    set(previous_symbol "${symbol}")
    set(places "")
  endif()
  list(APPEND places "${place}")
endforeach()
report_when_twice("${previous_symbol}" places)

if(finding_count GREATER 0)
  message(NOTICE "${findings}")
  message(FATAL_ERROR "${finding_count} symbol(s) defined twice among the static libraries: keep one definition.")
endif()
if(STAMP)
  file(WRITE "${STAMP}" "")
endif()
