#pragma once
// A random-weight whisper.cpp model in the real ggml format, generated once per test program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_env.hpp"

namespace vl::test {

// Multilingual vocabulary, so the language detection path runs as with real tiny and base.
inline const std::filesystem::path& generated_model() {
  static TempDir dir;
  static const std::filesystem::path model = [] {
    const auto out = dir / "ggml-random.bin";
    const auto script = source_dir() / "tests" / "fixtures" / "models" / "whisper-random-model.py";
    const std::string command = "V=51865 E=1 python3 '" + script.string() + "' '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }();
  return model;
}

}  // namespace vl::test
