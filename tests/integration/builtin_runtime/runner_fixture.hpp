#pragma once
// The real llama-helper, small generated models (see tools/llama_helper/tiny_gguf.hpp) and stand-in
// runners written as shell scripts for behaviour the real one never shows (silence, stray lines).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_env.hpp"
#include "tiny_gguf.hpp"

namespace vl::test {

inline std::filesystem::path runner_program() { return binary_dir() / "bin" / "llama-helper"; }

// Writes the model once per folder and file name.
inline std::filesystem::path tiny_model(const std::filesystem::path& dir, const std::string& name = "tiny.gguf",
                                        tiny_gguf::Options options = {}) {
  const auto path = dir / name;
  if (std::filesystem::exists(path)) return path;
  std::string error;
  EXPECT_TRUE(tiny_gguf::write(path.string(), options, error)) << error;
  return path;
}

// An executable shell script `body` in `dir`.
inline std::filesystem::path script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace vl::test
