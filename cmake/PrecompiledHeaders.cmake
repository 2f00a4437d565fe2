# Precompiled headers for what most files read: the JSON library, fmt and the common standard
# headers, and GoogleTest for the tests. GCC takes a precompiled header only when it was made with
# the same code model (-fPIC for libraries, -fPIE for executables) and the same definitions of the
# macros its headers test (FMT_SHARED, GTEST_HAS_PTHREAD, _REENTRANT); otherwise -Winvalid-pch,
# which CMake adds, fails the build. So the libraries share one header and the tests another, and
# a library whose dependencies define such a macro (-pthread, _REENTRANT) makes its own.
option(VL_PRECOMPILED_HEADERS "Precompile the heavy common headers" ON)

set(VL_PCH_HEADERS
  <nlohmann/json.hpp> <fmt/format.h>
  <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string> <string_view>
  <unordered_map> <variant> <vector>)
set(VL_TEST_PCH_HEADERS ${VL_PCH_HEADERS} <gtest/gtest.h>)

if(VL_PRECOMPILED_HEADERS)
  # ccache takes precompiled headers only with this sloppiness; set before the targets below are
  # made, as a target takes the launcher when it is made.
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache")
      set(CMAKE_${lang}_COMPILER_LAUNCHER
          "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros;${CMAKE_${lang}_COMPILER_LAUNCHER}")
    endif()
  endforeach()

  set(pch_source "${PROJECT_BINARY_DIR}/pch/pch.cpp")
  file(CONFIGURE OUTPUT "${pch_source}" CONTENT "")

  add_library(vl_pch OBJECT "${pch_source}")
  target_link_libraries(vl_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt vl_warnings)
  target_precompile_headers(vl_pch PRIVATE ${VL_PCH_HEADERS})

  if(VL_BUILD_TESTS)
    # Built the way test executables are: position-independent executable code.
    add_library(vl_test_pch OBJECT "${pch_source}")
    set_target_properties(vl_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(vl_test_pch PRIVATE -fPIE)
    target_link_libraries(vl_test_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gtest vl_warnings)
    target_precompile_headers(vl_test_pch PRIVATE ${VL_TEST_PCH_HEADERS})
  endif()
endif()

# vl_precompiled_headers(TARGET shared|own|test): the library header, a header of the target's own
# (made with its flags), or the test header.
function(vl_precompiled_headers target kind)
  if(NOT VL_PRECOMPILED_HEADERS)
    return()
  endif()
  if(kind STREQUAL "shared")
    target_precompile_headers(${target} REUSE_FROM vl_pch)
  elseif(kind STREQUAL "own")
    target_precompile_headers(${target} PRIVATE ${VL_PCH_HEADERS})
  elseif(kind STREQUAL "test")
    target_precompile_headers(${target} REUSE_FROM vl_test_pch)
  else()
    message(FATAL_ERROR "vl_precompiled_headers: unknown kind ${kind}")
  endif()
endfunction()
