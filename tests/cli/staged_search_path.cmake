# Fails when a staged ELF file (program, kernel library, plug-ins) names a
# library search path other than one relative to the file's own folder.
# An empty element or a relative folder makes the loader search the current
# folder, where a planted library would run; an absolute folder ties the
# files to one machine's build tree.
#
#   cmake -DREADELF=<readelf> -DSTAGE=<stage folder> -P staged_search_path.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var READELF STAGE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "usage: cmake -DREADELF=... -DSTAGE=... -P ${CMAKE_SCRIPT_MODE_FILE}")
  endif()
endforeach()

# The files that must be there; whatever else is staged is checked as well.
set(required bin/dravlen lib/libdravhost.so plugins/dravlen.so)
foreach(file ${required})
  if(NOT EXISTS ${STAGE}/${file})
    message(FATAL_ERROR "${STAGE}/${file} is missing")
  endif()
endforeach()
file(GLOB_RECURSE staged LIST_DIRECTORIES false ${STAGE}/bin/* ${STAGE}/lib/* ${STAGE}/plugins/*)

set(faults "")
set(checked 0)
foreach(file ${staged})
  file(READ ${file} magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(APPEND faults "${file}: ${READELF} failed")
    continue()
  endif()
  string(REGEX MATCHALL "\\((RPATH|RUNPATH)\\)[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
  foreach(entry ${entries})
    string(REGEX REPLACE "^.*\\[(.*)\\]$" "\\1" path "${entry}")
    # A CMake list keeps empty elements, so "a::b" and "a:" show theirs.
    string(REPLACE ":" ";" elements "${path}")
    list(LENGTH elements count)
    if(count EQUAL 0)
      list(APPEND faults "${file}: empty search path")
      continue()
    endif()
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      list(GET elements ${i} element)
      if(NOT element MATCHES "^\\$(ORIGIN|{ORIGIN})(/|$)")
        list(APPEND faults "${file}: search path '${path}' has the element '${element}'")
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked LESS 3)
  message(FATAL_ERROR "only ${checked} ELF files found in ${STAGE}")
endif()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "${checked} staged ELF files search only beside themselves")
