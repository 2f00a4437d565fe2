#pragma once
// Files the tests here put in place and read back.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vl::test {

inline void put_file(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

inline std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace vl::test
