// The corpus replay: feeds every file under the folders (or the files) it is given to the fuzz
// target it is linked with, in name order, once each, and reports the count and the slowest input.
// A crash or a sanitizer report ends the program as it would under libFuzzer; an input that takes
// longer than --max-seconds=N (default 10) fails the replay as a hang.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::vector<char> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  double max_seconds = 10.0;
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--max-seconds=")) {
      max_seconds = std::atof(argv[i] + 14);
      continue;
    }
    const std::filesystem::path path(arg);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else if (std::filesystem::is_regular_file(path)) {
      inputs.push_back(path);
    } else {
      std::fprintf(stderr, "replay: %s is no file or folder\n", argv[i]);
      return 2;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: %s [--max-seconds=N] CORPUS_DIR_OR_FILE...\n", argv[0]);
    return 2;
  }
  std::sort(inputs.begin(), inputs.end());
  double slowest = 0.0, total = 0.0;
  std::filesystem::path slowest_input;
  for (const auto& path : inputs) {
    const auto bytes = read_all(path);
    // A copy of its own, as libFuzzer gives: reads past the end are caught.
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    const auto start = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += seconds;
    if (seconds > slowest) slowest = seconds, slowest_input = path;
    if (seconds > max_seconds) {
      std::fprintf(stderr, "replay: %s took %.1f s (limit %.1f s): a hang\n", path.c_str(), seconds, max_seconds);
      return 1;
    }
  }
  std::printf("replay: %zu inputs in %.2f s, slowest %.3f s (%s)\n", inputs.size(), total, slowest,
              slowest_input.filename().c_str());
  return 0;
}
