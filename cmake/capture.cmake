# Runs a program and keeps its standard output as a file, replaced only when the
# program succeeds, so a failed run never leaves a half-written page or script.
#
#   cmake -DOUTPUT=FILE -P capture.cmake -- PROGRAM [ARG...]
set(command "")
set(seen_separator FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(seen_separator)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(seen_separator TRUE)
  endif()
endforeach()
if(NOT OUTPUT OR NOT command)
  message(FATAL_ERROR "usage: cmake -DOUTPUT=FILE -P capture.cmake -- PROGRAM [ARG...]")
endif()

get_filename_component(dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
execute_process(COMMAND ${command} OUTPUT_FILE "${OUTPUT}.tmp" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "${command}: ${status}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
