# VL_SANITIZE=address (address + undefined behaviour) or thread: every target of ours built and
# linked with those checks, at -O1 so the tests keep a usable speed. The engines under
# third_party/ are not instrumented.
set(VL_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE VL_SANITIZE PROPERTY STRINGS "" address thread)
if(VL_SANITIZE STREQUAL "address")
  set(vl_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(VL_SANITIZE STREQUAL "thread")
  set(vl_sanitize_flags -fsanitize=thread)
elseif(NOT VL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VL_SANITIZE must be empty, address or thread, not '${VL_SANITIZE}'")
endif()
if(vl_sanitize_flags)
  add_compile_options(${vl_sanitize_flags} -O1)
  add_compile_definitions(VL_SANITIZED)
  add_link_options(${vl_sanitize_flags})
endif()
