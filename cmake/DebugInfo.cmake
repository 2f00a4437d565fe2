# VL_DEBUG_INFO=lines: Debug trees carry line tables only (function names, files and lines for
# stack traces and the sanitizers' reports, but no variables or types). Such a tree is a fraction
# of the size of a full one and builds and links faster; scripts/test makes its trees that way.
set(VL_DEBUG_INFO "full" CACHE STRING "Debug information of Debug builds: full or lines")
set_property(CACHE VL_DEBUG_INFO PROPERTY STRINGS full lines)
if(VL_DEBUG_INFO STREQUAL "lines")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(vl_line_tables -gline-tables-only)
  else()
    set(vl_line_tables -g1)
  endif()
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-g[0-9]?( |$)" " " CMAKE_${lang}_FLAGS_DEBUG "${CMAKE_${lang}_FLAGS_DEBUG}")
    string(APPEND CMAKE_${lang}_FLAGS_DEBUG " ${vl_line_tables}")
  endforeach()
elseif(NOT VL_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "VL_DEBUG_INFO must be full or lines, not '${VL_DEBUG_INFO}'")
endif()
