#pragma once
// Generated diarization models (tests/fixtures/diarization/make_models.py), the runtime they run
// on, and a recording of two speakers made from the speech samples: speaker A is the first sample
// kept below 1 kHz, speaker B the second kept above 2.5 kHz, so that the generated models can tell
// them apart by where their energy lies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/onnx.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace vl::test {

inline void make_diarization_models(const std::filesystem::path& folder, const nlohmann::json& spec) {
  std::filesystem::create_directories(folder);
  const auto spec_file = folder.parent_path() / (folder.filename().string() + ".spec.json");
  std::ofstream(spec_file) << spec.dump();
  process::Command c{.program = "/usr/bin/python3",
                     .args = {(source_dir() / "tests" / "fixtures" / "diarization" / "make_models.py").string(),
                              spec_file.string(), folder.string()}};
  auto out = process::run(c);
  ASSERT_TRUE(out.ok()) << out.error_text();
  ASSERT_TRUE(out->success()) << out->err;
}

inline void run_sox(std::vector<std::string> args) {
  auto out = process::run(process::Command{.program = "sox", .args = std::move(args)});
  ASSERT_TRUE(out.ok()) << out.error_text();
  ASSERT_TRUE(out->success()) << out->err;
}

// Where the speakers talk in the two-speaker recording (seconds).
struct TwoSpeakerLayout {
  static constexpr double kFirstA = 0.0, kFirstAEnd = 11.0;
  static constexpr double kB = 12.5, kBEnd = 32.5;
  static constexpr double kSecondA = 34.0, kSecondAEnd = 45.0;
};

// 45 s at 16 kHz, 16-bit mono: A for 11 s, 1.5 s of silence, B for 20 s, 1.5 s of silence, A again.
inline std::filesystem::path make_two_speaker_recording(const std::filesystem::path& dir, const std::string& name = "audio.wav") {
  std::filesystem::create_directories(dir);
  const auto a = (dir / "speaker_a.wav").string();
  const auto b = (dir / "speaker_b.wav").string();
  const auto gap = (dir / "gap.wav").string();
  run_sox({sample("jfk.wav").string(), "-r", "16000", "-c", "1", "-b", "16", a, "sinc", "-1000"});
  run_sox({sample("en-Wikipedia-Ignore_All_Rules.wav").string(), "-r", "16000", "-c", "1", "-b", "16", b, "trim", "0", "20", "sinc", "2500"});
  run_sox({"-n", "-r", "16000", "-c", "1", "-b", "16", gap, "trim", "0", "1.5"});
  const auto out = dir / name;
  run_sox({a, gap, b, gap, a, out.string()});
  std::filesystem::remove(a);
  std::filesystem::remove(b);
  std::filesystem::remove(gap);
  return out;
}

// The samples of a sound file as 16 kHz mono floats.
inline std::vector<float> read_samples(const std::filesystem::path& file) {
  const auto raw = file.string() + ".f32";
  run_sox({file.string(), "-r", "16000", "-c", "1", "-t", "raw", "-e", "floating-point", "-b", "32", raw});
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  std::filesystem::remove(raw);
  return samples;
}

}  // namespace vl::test
