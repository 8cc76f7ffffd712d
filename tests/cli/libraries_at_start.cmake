# Fails when the program or the kernel library lists, among the libraries
# the dynamic loader loads at every start, one that is opened only when first
# used. A call to such a library's function that has no stand-in brings the
# library back into that list, silently, through the link.
#
#   cmake -DREADELF=<readelf> -DFILES=<file|file...> -DOPENED_WHEN_USED=<name|name...>
#         -P libraries_at_start.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var READELF FILES OPENED_WHEN_USED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "usage: cmake -DREADELF=... -DFILES=... -DOPENED_WHEN_USED=... -P ${CMAKE_SCRIPT_MODE_FILE}")
  endif()
endforeach()

string(REPLACE "|" ";" files "${FILES}")
set(faults "")
foreach(file ${files})
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READELF} -d ${file} failed")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
  if(NOT entries)
    message(FATAL_ERROR "${file} lists no libraries: not a dynamic ELF file?")
  endif()
  foreach(entry ${entries})
    string(REGEX REPLACE "^.*\\[(.*)\\]$" "\\1" name "${entry}")
    if(name MATCHES "^(${OPENED_WHEN_USED})\\.so")
      list(APPEND faults "${file} needs ${name}")
    endif()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "loaded at start, though opened when first used:\n${text}")
endif()
