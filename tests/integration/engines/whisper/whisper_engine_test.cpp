// whisper.cpp on a generated random-weight model: loading, a full greedy run, and bad files.
#include <gtest/gtest.h>
#include <whisper.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "integration/engines/wav.hpp"
#include "support/test_env.hpp"

namespace vl {
namespace {

using Context = std::unique_ptr<whisper_context, decltype(&whisper_free)>;

// The returned pointer carries whisper_free as its deleter. A failed load comes back as a null
// Context, which the tests compare with nullptr.
Context load(const std::filesystem::path& model) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  return Context(whisper_init_from_file_with_params(model.c_str(), params), &whisper_free);
}

class WhisperEngine : public ::testing::Test {
 protected:
  // Each test gets its own freshly generated model. If python3 or the script fails, the fatal
  // assertion here keeps the test body from running and prints the command.
  void SetUp() override {
    model_ = dir_ / "ggml-random.bin";
    const auto script = test::source_dir() / "tests" / "fixtures" / "models" / "whisper-random-model.py";
    const std::string command = "python3 '" + script.string() + "' '" + model_.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  test::TempDir dir_;
  std::filesystem::path model_;
};

TEST_F(WhisperEngine, random_model_loads_and_runs_a_full_pass) {
  auto ctx = load(model_);
  ASSERT_NE(ctx, nullptr);

  auto wav = test::read_wav_s16_mono(test::sample("jfk.wav"));
  ASSERT_TRUE(wav.has_value());
  ASSERT_EQ(wav->sample_rate, WHISPER_SAMPLE_RATE);
  // Keeps the first 3 s, 48,000 samples at 16 kHz, to bound the work of the pass.
  wav->samples.resize(3 * WHISPER_SAMPLE_RATE);

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = 1;
  params.no_timestamps = true;
  params.language = "en";
  params.max_tokens = 32;          // random weights never stop on their own
  params.temperature_inc = 0.0f;   // no fallback passes
  params.print_progress = false;
  params.print_realtime = false;
  params.print_special = false;
  params.print_timestamps = false;
  ASSERT_EQ(whisper_full(ctx.get(), params, wav->samples.data(), static_cast<int>(wav->samples.size())), 0);
  const int segments = whisper_full_n_segments(ctx.get());
  // Random weights may produce no segment at all, so zero is accepted and only the segments that
  // exist must have text.
  EXPECT_GE(segments, 0);
  for (int i = 0; i < segments; ++i) EXPECT_NE(whisper_full_get_segment_text(ctx.get(), i), nullptr);
}

TEST_F(WhisperEngine, missing_garbage_or_truncated_model_is_refused) {
  std::ofstream(dir_ / "garbage.bin") << "this is not a whisper model";
  {
    std::ifstream in(model_, std::ios::binary);
    // At most the first 1 MiB of the generated model: the file begins as a real one and then
    // breaks off, unlike the garbage file, which is wrong from its first byte.
    std::string head(1 << 20, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(dir_ / "truncated.bin", std::ios::binary).write(head.data(), in.gcount());
  }
  for (const char* name : {"missing.bin", "garbage.bin", "truncated.bin"}) {
    EXPECT_EQ(load(dir_ / name), nullptr) << name;
  }
}

}  // namespace
}  // namespace vl
