// Silero VAD v5 through our loader and session layer, on real speech and on silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "integration/engines/wav.hpp"
#include "support/onnx.hpp"
#include "support/onnx_runtime.hpp"
#include "support/test_env.hpp"

namespace vl {
namespace {

// The session is given this rate with every chunk, and the sample file is checked against it
// before it is scored.
constexpr int kRate = 16000;
constexpr std::size_t kChunk = 512;   // 32 ms at 16 kHz
// Context and chunk together make the model input of 64 + 512 = 576 samples.
constexpr std::size_t kContext = 64;  // the tail of the previous chunk, fed in front of each one

// Opens a session for each test and feeds it signals the way a stream would arrive. The model
// keeps nothing between runs, so the state and the context are carried here.
class SileroVad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = ort::Session::open(runtime_, test::third_party() / "silero-vad" / "silero_vad_v5.onnx");
    ASSERT_TRUE(session.ok()) << session.error_text();
    // The session is held in an optional because it can only be made once the model has opened,
    // after the fixture is constructed.
    session_.emplace(std::move(session).value());
  }

  // The highest speech probability over the signal, chunk by chunk with carried state.
  float max_probability(const std::vector<float>& signal) {
    // State and context start at zero for each signal, so one signal cannot affect the score of
    // the next.
    std::vector<float> state(2 * 1 * 128, 0.0f);
    std::vector<float> context(kContext, 0.0f);
    float best = 0.0f;
    // Only whole chunks are scored. A rest shorter than 512 samples is dropped, and a signal
    // shorter than one chunk gives 0.
    for (std::size_t at = 0; at + kChunk <= signal.size(); at += kChunk) {
      std::vector<float> input(context);
      input.insert(input.end(), signal.begin() + at, signal.begin() + at + kChunk);
      auto out = session_->run(
          {{"input", ort::Tensor::floats({1, static_cast<int64_t>(input.size())}, input)},
           {"state", ort::Tensor::floats({2, 1, 128}, state)},
           {"sr", ort::Tensor::int64s({}, {kRate})}},
          {"output", "stateN"});
      EXPECT_TRUE(out.ok()) << out.error_text();
      // The EXPECT above has already failed the test; the return only keeps the missing outputs
      // from being read. On its own, -1 would pass the silence limits.
      if (!out.ok()) return -1.0f;
      best = std::max(best, out->at(0).as_floats()->at(0));
      // The new state must go into the next run, otherwise each chunk would be judged without what
      // came before it.
      state = *out->at(1).as_floats();
      // Takes the last 64 samples of the 576, which are the end of the chunk just scored.
      context.assign(input.end() - kContext, input.end());
    }
    return best;
  }

  std::shared_ptr<OnnxRuntime> runtime_ = test::onnx_runtime();
  std::optional<ort::Session> session_;
};

TEST_F(SileroVad, exposes_the_model_inputs_and_outputs) {
  EXPECT_EQ(session_->input_names(), (std::vector<std::string>{"input", "state", "sr"}));
  EXPECT_EQ(session_->output_names(), (std::vector<std::string>{"output", "stateN"}));
}

TEST_F(SileroVad, speech_scores_high) {
  auto wav = test::read_wav_s16_mono(test::sample("jfk.wav"));
  ASSERT_TRUE(wav.has_value());
  ASSERT_EQ(wav->sample_rate, kRate);
  EXPECT_GT(max_probability(wav->samples), 0.8f);
}

TEST_F(SileroVad, silence_scores_low) {
  std::vector<float> digital_silence(3 * kRate, 0.0f);
  std::vector<float> faint_noise(3 * kRate);
  // A fixed seed gives the same noise on each run, so the score does not vary between runs.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.001f);
  for (auto& s : faint_noise) s = noise(rng);
  EXPECT_LT(max_probability(digital_silence), 0.2f);
  EXPECT_LT(max_probability(faint_noise), 0.2f);
}

TEST_F(SileroVad, mis_sized_input_and_unreadable_model_fail_cleanly) {
  // The shape asks for 1 x 576 values but only 100 are given. The error must name the input at
  // fault.
  auto out = session_->run({{"input", ort::Tensor::floats({1, 576}, std::vector<float>(100))}}, {"output"});
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error_text().find("`input`"), std::string::npos) << out.error_text();

  // The input and the rate are well formed here, so the absent state is the only reason to fail.
  auto missing_state = session_->run({{"input", ort::Tensor::floats({1, 576}, std::vector<float>(576))},
                                      {"sr", ort::Tensor::int64s({}, {kRate})}},
                                     {"output"});
  EXPECT_FALSE(missing_state.ok()) << "ran without a required input";

  test::TempDir dir;
  std::ofstream(dir / "broken.onnx") << "not a model";
  auto broken = ort::Session::open(runtime_, dir / "broken.onnx");
  ASSERT_FALSE(broken.ok());
  // The error has to name the file, so that a damaged model can be found from the message.
  EXPECT_NE(broken.error_text().find("broken.onnx"), std::string::npos) << broken.error_text();
}

}  // namespace
}  // namespace vl
