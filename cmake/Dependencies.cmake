# System libraries (Debian packages) and the engines scripts/bootstrap places in third_party/.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
# Asio and Beast, header-only: the command bridge's HTTP and WebSocket server.
find_package(Boost 1.74 CONFIG REQUIRED COMPONENTS headers)

pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# Audio and video file decoding for imports.
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
# Single-precision FFTs for the speaker-separation features.
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)

# Standalone Asio (header only).
add_library(vl_asio INTERFACE)
target_compile_definitions(vl_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vl_asio INTERFACE Threads::Threads)

# ONNX Runtime: C API headers only; the library is loaded at run time with dlopen.
set(VL_ORT_DIR "${VL_THIRD_PARTY}/onnxruntime")
add_library(vl_onnxruntime_headers INTERFACE)
target_include_directories(vl_onnxruntime_headers SYSTEM INTERFACE "${VL_ORT_DIR}/include")

# whisper.cpp, ggml and llama.cpp as shared libraries.
set(VL_GGML_PREFIX "${VL_THIRD_PARTY}/ggml-stack")
list(APPEND CMAKE_PREFIX_PATH "${VL_GGML_PREFIX}")
find_package(ggml CONFIG REQUIRED)
find_package(whisper CONFIG REQUIRED)
find_package(llama CONFIG REQUIRED)
set(CMAKE_BUILD_RPATH "${VL_GGML_PREFIX}/lib")
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib")

if(VL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Executables go to bin/, which is also the resource directory of a development build:
# the set-up step loads binaries/onnxruntime/libonnxruntime.so from there.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/bin/binaries/onnxruntime")
file(CREATE_LINK "${VL_ORT_DIR}/lib/libonnxruntime.so.1"
     "${PROJECT_BINARY_DIR}/bin/binaries/onnxruntime/libonnxruntime.so" SYMBOLIC)
