// vl_tiny_gguf_writer OUT [--piece TEXT]... [--context N] [--embedding N --layers N
// --heads N --feed-forward N] [--f16] [--size-mib N]: writes a tiny counting model (see
// tiny_gguf.hpp), for browser tests, benchmarks and trying the runner by hand. --size-mib extends
// the file (sparse) to the size a catalogue entry expects.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tiny_gguf.hpp"

namespace {

// "\n" in a piece stands for a line feed.
std::string unescape(const std::string& text) {
  std::string piece;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      piece += '\n';
      ++i;
    } else {
      piece += text[i];
    }
  }
  return piece;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT [--piece TEXT]... [--context N] [--embedding N --layers N --heads N "
                         "--feed-forward N] [--f16] [--size-mib N]\n", argv[0]);
    return 2;
  }
  tiny_gguf::Options options;
  unsigned long long size_mib = 0;
  bool custom_script = false;
  for (int i = 2; i < argc; ++i) {
    const std::string key = argv[i];
    const auto number = [&] { return i + 1 < argc ? static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10)) : 0u; };
    if (key == "--f16") options.f16 = true;
    else if (key == "--piece" && i + 1 < argc) {
      if (!custom_script) options.script.clear();
      custom_script = true;
      options.script.push_back(unescape(argv[++i]));
    }
    else if (key == "--context") options.context = number();
    else if (key == "--embedding") options.embedding = number();
    else if (key == "--layers") options.layers = number();
    else if (key == "--heads") options.heads = number();
    else if (key == "--feed-forward") options.feed_forward = number();
    else if (key == "--size-mib") size_mib = number();
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  std::string error;
  if (!tiny_gguf::write(argv[1], options, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (size_mib > 0) std::filesystem::resize_file(argv[1], size_mib << 20);
  return 0;
}
