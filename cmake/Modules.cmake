# Warnings for our own code only.
add_library(vl_warnings INTERFACE)
# Developers and CI build with warnings as errors; a person's own build (scripts/run) lists them and
# goes on, so that a newer or older compiler's new warning never stops the program from starting.
option(VL_WERROR "Fail the build on a warning" ON)
# Sanitizer builds warn without failing: their instrumentation and -O1 bring warnings of their own.
# The unoptimised address tree of clang is the exception: some test programs are built only there.
if(NOT VL_WERROR)
  target_compile_options(vl_warnings INTERFACE -Wall -Wextra)
elseif(NOT VL_SANITIZE OR (VL_SANITIZE STREQUAL "address" AND NOT VL_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  target_compile_options(vl_warnings INTERFACE -Wall -Wextra -Werror)
else()
  target_compile_options(vl_warnings INTERFACE -Wall -Wextra)
endif()
# clang (scripts/test builds with it) also reports unused private fields and constants, which g++
# does not: they stay visible as warnings.
target_compile_options(vl_warnings INTERFACE
  $<$<CXX_COMPILER_ID:Clang>:-Wno-error=unused-private-field -Wno-error=unused-const-variable>)
# g++ 12's optimiser reports these inside the standard library headers where nothing is wrong
# (string concatenation and std::optional inlined into our code), so an optimised build leaves
# them out; Debug and sanitizer builds keep them.
target_compile_options(vl_warnings INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-alloc-size-larger-than -Wno-stringop-overflow -Wno-stringop-overread
   -Wno-array-bounds -Wno-restrict -Wno-maybe-uninitialized
   -Wno-free-nonheap-object -Wno-dangling-pointer -Wno-use-after-free>)

# The files of one library compile together in batches, as the test programs do: most of their
# time goes to the same headers. With six files a batch the largest library (src/app) still
# compiles as more than twenty jobs, so that two cores stay busy to its end.
option(VL_UNITY_SOURCES "Compile each library's files in batches" ON)
set(VL_UNITY_BATCH_SIZE 6 CACHE STRING "Files per batch of a library compiled in batches")

# vl_module(NAME [PCH shared|own|none] [DEPS ...] [PRIVATE_DEPS ...] [SEPARATE FILES...]): the
# static library vantiro_NAME from every .cpp in the calling folder (and its subfolders), with src/
# as the include root. PCH says which precompiled header it uses (see PrecompiledHeaders.cmake);
# shared by default. SEPARATE names the files that compile on their own, outside the batches.
function(vl_module name)
  cmake_parse_arguments(M "" "PCH" "DEPS;PRIVATE_DEPS;SEPARATE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(vantiro_${name} STATIC ${sources})
  target_include_directories(vantiro_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(vantiro_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS} vl_warnings)
  if(NOT M_PCH)
    set(M_PCH shared)
  endif()
  if(NOT M_PCH STREQUAL "none")
    vl_precompiled_headers(vantiro_${name} ${M_PCH})
  endif()
  if(VL_UNITY_SOURCES)
    # Many files name their log target, or a small helper, with one of these file-local names:
    # inside a batch each file's copy is renamed after the file's own unique name, so that they do
    # not clash. No header may declare these names.
    set(before "#define VL_UNITY_JOIN2(a, b) a##b\n#define VL_UNITY_JOIN(a, b) VL_UNITY_JOIN2(a, b)")
    set(after "")
    foreach(constant IN ITEMS kTarget kLog kManagerTarget kRate text_or_null)
      string(APPEND before "\n#define ${constant} VL_UNITY_JOIN(${constant}_, VL_UNITY_ID)")
      string(APPEND after "#undef ${constant}\n")
    endforeach()
    set_target_properties(vantiro_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VL_UNITY_BATCH_SIZE}
      UNITY_BUILD_UNIQUE_ID VL_UNITY_ID UNITY_BUILD_CODE_BEFORE_INCLUDE "${before}"
      UNITY_BUILD_CODE_AFTER_INCLUDE "${after}")
    # g++ reports a class with a member of a file-local type when the class is not in the file it
    # compiles, as every file in a batch is not.
    target_compile_options(vantiro_${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    # Files that would change the files after them in a batch compile on their own: one that names
    # nlohmann::json plain `json` hides the project's own json helpers, and the X11 headers define
    # macros such as Status.
    foreach(source IN LISTS sources)
      file(STRINGS "${source}" leaks REGEX "^ *(using nlohmann::json;|#include <X11/)")
      if(leaks)
        list(APPEND M_SEPARATE "${source}")
      endif()
    endforeach()
    if(M_SEPARATE)
      set_source_files_properties(${M_SEPARATE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
endfunction()

# vl_program_module(TARGET SOURCES...): a shared object the program opens with dlopen on first use,
# put beside the executable, where the program looks for it; only its entry point is exported, and
# everything it uses is linked into it (checked in a plain build, while a checked build leaves the
# sanitizers' runtime to the executable that loads it).
function(vl_program_module target)
  add_library(${target} MODULE ${ARGN})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  if(VL_SANITIZE STREQUAL "")
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# vl_test(NAME LABEL [DEPS ...] [SEPARATE FILES...]): one GoogleTest executable from every .cpp in the
# calling folder.
# The test files of one program compile together in batches: most of their time goes to the same
# headers (GoogleTest, the fakes, the program's assembly). SEPARATE names the files that compile on
# their own, as their file-local helpers share a name with another file's.
option(VL_UNITY_TESTS "Compile each test program's files in batches" ON)

# VL_SANITIZED_TREE and VL_SANITIZED_TESTS: the test programs named in the list are built in that
# tree with the address checks (scripts/test-sanitized), and this tree's ctest runs those copies
# instead of building its own; scripts/test makes its trees that way, so each runs once. With
# VL_SANITIZED_LATER in its environment a ctest run leaves those copies out ("ctest -L sanitized"
# runs them alone).
set(VL_SANITIZED_TREE "" CACHE PATH "Build folder with the address-checked test programs")
set(VL_SANITIZED_TESTS "" CACHE STRING "Test programs whose address-checked copies ctest runs")

function(vl_test name label)
  cmake_parse_arguments(T "" "PROCESSORS" "DEPS;SEPARATE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(VL_SANITIZED_TREE AND name IN_LIST VL_SANITIZED_TESTS)
    file(RELATIVE_PATH folder "${PROJECT_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
    set(other "${VL_SANITIZED_TREE}/${folder}")
    add_executable(${name} EXCLUDE_FROM_ALL ${sources})
    target_link_libraries(${name} PRIVATE ${T_DEPS} vl_test_support GTest::gtest GTest::gmock GTest::gtest_main vl_warnings)
    file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${name}_sanitized.cmake" CONTENT
      "if(DEFINED ENV{VL_SANITIZED_LATER})\nelseif(EXISTS \"${other}/CTestTestfile.cmake\")\n  subdirs(\"${other}\")\nelse()\n  add_test(${name}_not_built sh -c \"echo ${other} has no ${name}: run scripts/test-sanitized ${VL_SANITIZED_TREE}; exit 1\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/${name}_sanitized.cmake")
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${T_DEPS} vl_test_support GTest::gtest GTest::gmock GTest::gtest_main vl_warnings)
  vl_precompiled_headers(${name} test)
  if(VL_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(T_SEPARATE)
      set_source_files_properties(${T_SEPARATE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
  # PROCESSORS: the cores a test of this program keeps busy (the speech engines' decodes), so that
  # ctest running more tests than cores never runs two of them on one.
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} PROCESSORS ${T_PROCESSORS} DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests splits a list-valued ENVIRONMENT into separate properties, so the
  # environment is set by a script ctest includes after the discovered tests.
  set(env "VL_SOURCE_DIR=${PROJECT_SOURCE_DIR};VL_THIRD_PARTY=${VL_THIRD_PARTY};VL_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(VL_SANITIZER_TEST_ENV)
    string(APPEND env ";${VL_SANITIZER_TEST_ENV}")
  endif()
  # The checked tree's tests carry the label "sanitized" too, so that a run can take them apart.
  set(labels "${label}")
  if(VL_SANITIZE)
    string(APPEND labels ";sanitized")
  endif()
  file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake" CONTENT
    "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT \"${env}\" LABELS \"${labels}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake")
endfunction()
