# VL_SANITIZE=address (address + undefined behaviour) or thread: every target of ours built and
# linked with those checks. The address build is unoptimised: gcc compiles it in half the time of
# -O1 and its tests are short; the thread build keeps -O1, as its checks slow unoptimised code
# far more. The engines under third_party/ are not instrumented.
set(VL_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE VL_SANITIZE PROPERTY STRINGS "" address thread)
if(VL_SANITIZE STREQUAL "address")
  set(vl_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  set(vl_sanitize_opt -O0)
elseif(VL_SANITIZE STREQUAL "thread")
  set(vl_sanitize_flags -fsanitize=thread)
  set(vl_sanitize_opt -O1)
elseif(NOT VL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VL_SANITIZE must be empty, address or thread, not '${VL_SANITIZE}'")
endif()
# What ctest gives the address-checked test programs (scripts/test-sanitized gives its runs the same).
# The run-time's own record of dynamic thread-local blocks misreads one in a windowed run (a range
# no library owns), and the leak check faults on it at exit; without that record those blocks are
# still reached and scanned as heap blocks through each thread's table.
if(VL_SANITIZE STREQUAL "address")
  set(VL_SANITIZER_TEST_ENV
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/ubsan.supp")
endif()
# How many times longer a stall bound of the tests is in a checked tree (tests/support/stall_guard.hpp
# holds the same number for the C++ tests; the browser tests read it from their environment).
if(VL_SANITIZE STREQUAL "address")
  set(VL_STALL_FACTOR 4)
else()
  set(VL_STALL_FACTOR 1)
endif()
if(vl_sanitize_flags)
  add_compile_options(${vl_sanitize_flags} ${vl_sanitize_opt})
  add_compile_definitions(VL_SANITIZED)
  add_link_options(${vl_sanitize_flags})
endif()

# VL_FUZZ=ON (clang only, with VL_SANITIZE=address): our code also carries libFuzzer's coverage
# instrumentation, and the targets of tests/fuzz link libFuzzer's main (scripts/fuzz makes such a
# tree). Off, those targets link the corpus replay of tests/fuzz/replay_main.cpp instead.
option(VL_FUZZ "Build the fuzz targets with libFuzzer (clang)" OFF)
if(VL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VL_FUZZ needs clang (for example -DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_compile_definitions(VL_FUZZING)
endif()
