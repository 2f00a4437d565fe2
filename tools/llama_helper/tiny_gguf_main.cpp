// vl_tiny_gguf_writer OUT [embedding layers heads feed_forward [f16]]: writes a tiny counting model
// (see tiny_gguf.hpp), for benchmarks and trying the runner by hand.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tiny_gguf.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT [embedding layers heads feed_forward [f16]]\n", argv[0]);
    return 2;
  }
  tiny_gguf::Options options;
  if (argc >= 6) {
    options.embedding = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    options.layers = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    options.heads = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    options.feed_forward = static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10));
  }
  options.f16 = argc >= 7 && std::string(argv[6]) == "f16";
  std::string error;
  if (!tiny_gguf::write(argv[1], options, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
