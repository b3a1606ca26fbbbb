# Module-definition files for the Windows libraries, written from the ordinal
# tables of kernel/Ordinals.h, so the numbers live in one place.
#
# orv_module_definition(OUTPUT LIBRARY TABLE DECLARATIONS [NONAME])
#   OUTPUT        the .def file to write
#   LIBRARY       the DLL's name
#   TABLE         kKernelOrdinals or kFilterOrdinals
#   DECLARATIONS  the header that declares the functions, for their stdcall
#                 decoration: every argument of these functions is 32 bits, so
#                 NAME@N has N = 4 x arguments (a wrong N fails the link)
#   NONAME        export by ordinal only

function(orv_module_definition output library table declarations)
  cmake_parse_arguments(PARSE_ARGV 4 ARG "NONAME" "" "")
  set(ordinals_header "${CMAKE_SOURCE_DIR}/kernel/Ordinals.h")
  file(READ "${ordinals_header}" ordinals)
  file(READ "${declarations}" declared)
  string(REGEX MATCH "${table}\\[\\] = {[^;]*}" block "${ordinals}")
  if(NOT block)
    message(FATAL_ERROR "no table ${table} in ${ordinals_header}")
  endif()
  string(REGEX MATCHALL "{\"[A-Za-z]+\", [0-9]+}" entries "${block}")
  set(text "LIBRARY ${library}\nEXPORTS\n")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "{\"([A-Za-z]+)\", ([0-9]+)}" "\\1;\\2" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 ordinal)
    if(NOT declared MATCHES "KRN_STDCALL ${name}\\(([^)]*)\\)")
      message(FATAL_ERROR "${name} of ${table} is not declared in ${declarations}")
    endif()
    string(STRIP "${CMAKE_MATCH_1}" arguments)
    set(count 0)
    if(NOT arguments STREQUAL "" AND NOT arguments STREQUAL "void")
      string(REGEX MATCHALL "," commas "${arguments}")
      list(LENGTH commas count)
      math(EXPR count "${count} + 1")
    endif()
    math(EXPR bytes "4 * ${count}")
    if(ARG_NONAME)
      string(APPEND text "  ${name}@${bytes} @${ordinal} NONAME\n")
    else()
      string(APPEND text "  ${name}@${bytes} @${ordinal}\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT "${output}" CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ordinals_header}" "${declarations}")
endfunction()
