#pragma once
// Generated speech model folders (tests/fixtures/parakeet/make_model.py) and the runtime they need.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/onnx.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace vl::test {

// Writes the model described by `spec` into `folder` (created).
inline void make_model(const std::filesystem::path& folder, const nlohmann::json& spec) {
  std::filesystem::create_directories(folder.parent_path());
  const auto spec_file = folder.parent_path() / (folder.filename().string() + ".spec.json");
  std::ofstream(spec_file) << spec.dump();
  process::Command c{.program = "/usr/bin/python3",
                     .args = {(source_dir() / "tests" / "fixtures" / "parakeet" / "make_model.py").string(),
                              spec_file.string(), folder.string()}};
  auto out = process::run(c);
  ASSERT_TRUE(out.ok()) << out.error_text();
  ASSERT_TRUE(out->success()) << out->err;
}

// The word-start marker of vocabulary pieces.
inline std::string ws(const std::string& word) { return "\u2581" + word; }

// Samples that give `frames` encoder frames of 80 ms.
inline std::vector<float> frames_of_audio(int frames) { return std::vector<float>(static_cast<std::size_t>(frames) * 1280, 0.1f); }

}  // namespace vl::test
