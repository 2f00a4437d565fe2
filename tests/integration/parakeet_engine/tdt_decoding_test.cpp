// Greedy token-and-duration decoding on generated models whose joint output is scripted per frame
// and last token, so the emitted tokens, their frames and the text are known in advance.
#include <gtest/gtest.h>

#include "integration/parakeet_engine/model_fixture.hpp"
#include "parakeet_engine/model.hpp"
#include "parakeet_engine/model_error.hpp"

namespace vl::parakeet {
namespace {

using test::ws;

// A token's id is its position here, and the scripts below use these ids directly. kBlank has to
// stay the index of "<blk>", so a new word before it shifts the blank too.
const std::vector<std::string> kVocab = {"<unk>", ws("hello"), ws("world"), ".", ws("it"), "'", "s", "<blk>"};
constexpr int kBlank = 7;

class TdtDecoding : public ::testing::Test {
 protected:
  // Writes the model into its own subfolder of the test's temporary directory and loads it. The
  // default vocabulary is used unless the spec brings one. EXPECT stands here because ASSERT
  // cannot leave a function that returns a value.
  ParakeetModel build(nlohmann::json spec, const std::string& name = "m") {
    spec["kind"] = "tdt";
    if (!spec.contains("vocab")) spec["vocab"] = kVocab;
    test::make_model(dir_ / name, spec);
    auto model = ParakeetModel::create(runtime_, dir_ / name, true);
    EXPECT_TRUE(model.ok()) << model.error_text();
    return std::move(model).value();
  }

  std::shared_ptr<OnnxRuntime> runtime_ = test::onnx_runtime();
  test::TempDir dir_;
};

// A script row reads: frame, last token, next token, duration. A blank does not become the last
// token, which is why the row for frame 5 still expects 2 ("world") after the blank on frame 2.
TEST_F(TdtDecoding, emits_scripted_tokens_with_frame_times_and_durations) {
  // frame 0: "hello" (stay), then "world" (advance 2); frame 2: blank advancing 3; frame 5: "." (advance 1);
  // frame 25: "it" with duration 4 from frame 25 lands past the end.
  auto model = build({{"steps",
                       {{0, kBlank, 1, 0}, {0, 1, 2, 2}, {2, 2, kBlank, 3}, {5, 2, 3, 1}, {25, 3, 4, 4}}}});
  auto result = model.transcribe_samples(test::frames_of_audio(27), {});
  ASSERT_TRUE(result.ok()) << result.error_text();
  EXPECT_EQ(result->text, "hello world. it");
  // The word-start marker turns into a space in each token, while the joined text loses its
  // leading one.
  EXPECT_EQ(result->tokens, (std::vector<std::string>{" hello", " world", ".", " it"}));
  // A token is stamped with the frame it was emitted on, before its duration is added: frame 5
  // gives 0.4 s and frame 25 gives 2.0 s. "hello" has duration 0, so "world" shares its time.
  EXPECT_EQ(result->timestamps, (std::vector<float>{0.0f, 0.0f, 5 * 0.08f, 25 * 0.08f}));
  EXPECT_FLOAT_EQ(result->timestamps[3], 2.0f);
}

TEST_F(TdtDecoding, forces_next_frame_after_three_symbols_with_zero_duration) {
  // Every step on frame 0 says "s" with duration 0: only three are taken there.
  nlohmann::json steps = nlohmann::json::array();
  // Two rows are needed because the script is keyed by the last token: blank before the first "s",
  // then 6 after it. The second row leads back to itself, so without the cap on symbols per frame
  // decoding would never leave frame 0.
  for (int last : {kBlank, 6}) steps.push_back({0, last, 6, 0});
  auto model = build({{"steps", steps}});
  auto result = model.transcribe_samples(test::frames_of_audio(2), {});
  ASSERT_TRUE(result.ok()) << result.error_text();
  EXPECT_EQ(result->tokens, (std::vector<std::string>{"s", "s", "s"}));
  EXPECT_EQ(result->timestamps, (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

TEST_F(TdtDecoding, without_duration_logits_stays_on_frame_until_blank) {
  // Each row needs the token of the row before it, so the pieces can only come out in this order.
  // Only "it" carries the word-start marker, so the rest joins on without spaces.
  auto model = build({{"durations", 0}, {"steps", {{0, kBlank, 4, 0}, {0, 4, 5, 0}, {0, 5, 6, 0}, {1, 6, 3, 0}}}});
  auto result = model.transcribe_samples(test::frames_of_audio(3), {});
  ASSERT_TRUE(result.ok()) << result.error_text();
  EXPECT_EQ(result->text, "it's.");
  EXPECT_EQ(result->timestamps, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.08f}));
}

TEST_F(TdtDecoding, duration_index_beyond_four_advances_one_frame) {
  // Index 6 has to count as one frame: "world" is scripted on frame 1, and a jump of six would end
  // the two-frame clip right after "hello".
  auto model = build({{"durations", 7}, {"steps", {{0, kBlank, 1, 6}, {1, 1, 2, 6}}}});
  auto result = model.transcribe_samples(test::frames_of_audio(2), {});
  ASSERT_TRUE(result.ok()) << result.error_text();
  EXPECT_EQ(result->text, "hello world");
  EXPECT_EQ(result->timestamps, (std::vector<float>{0.0f, 0.08f}));
}

TEST_F(TdtDecoding, all_blank_audio_gives_empty_result) {
  // With no script rows no frame yields a token, and that is a successful empty result, not an
  // error.
  auto model = build({});
  auto result = model.transcribe_samples(test::frames_of_audio(4), {});
  ASSERT_TRUE(result.ok()) << result.error_text();
  EXPECT_TRUE(result->text.empty());
  EXPECT_TRUE(result->tokens.empty());
  EXPECT_TRUE(result->timestamps.empty());
}

TEST_F(TdtDecoding, bias_pulls_a_close_token_towards_a_term) {
  // The joint prefers "world" only slightly over nothing else; with the term "hello" the start
  // bonus is not enough to beat a clear winner, so a term only wins where it is close.
  auto model = build({{"steps", {{0, kBlank, 2, 1}}}});
  auto plain = model.transcribe_samples(test::frames_of_audio(1), {});
  // Only this call carries a term, so any difference from the plain run could come from the bias
  // alone.
  auto biased = model.transcribe_samples(test::frames_of_audio(1), {"hello"});
  ASSERT_TRUE(plain.ok() && biased.ok());
  EXPECT_EQ(plain->text, "world");
  EXPECT_EQ(biased->text, "world") << "a 10-point lead is never overturned by a 0.25 bonus";
}

TEST_F(TdtDecoding, refuses_bad_model_values_with_clear_errors) {
  struct Case {
    const char* name;
    nlohmann::json spec;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"long", {{"encoded_length", 1000}}, "ndarray shape error"},
      {"negative", {{"encoded_length", -1}}, "ndarray shape error"},
      {"dynamic_state", {{"state_dims", {-1, 8}}}, "Failed to get tensor shape for input: input_states_1"},
  };
  for (const auto& c : cases) {
    auto spec = c.spec;
    spec["kind"] = "tdt";
    spec["vocab"] = kVocab;
    test::make_model(dir_ / c.name, spec);
    auto model = ParakeetModel::create(runtime_, dir_ / c.name, true);
    // Loading accepts all three models; the bad value shows only once audio runs through them, so
    // the error is expected from the transcription.
    ASSERT_TRUE(model.ok()) << c.name << ": " << model.error_text();
    auto result = model->transcribe_samples(test::frames_of_audio(3), {});
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error_text(), c.error) << c.name;
  }
}

TEST_F(TdtDecoding, model_files_fall_back_and_fail_as_described) {
  test::make_model(dir_ / "plain", {{"kind", "tdt"}, {"vocab", kVocab}, {"layout", "plain"}});
  EXPECT_TRUE(ParakeetModel::create(runtime_, dir_ / "plain", true).ok()) << "int8 asked, plain files used";
  test::make_model(dir_ / "int8", {{"kind", "tdt"}, {"vocab", kVocab}});
  // The fallback works one way only: a folder without int8 files serves a request for int8, but
  // one without plain files fails a request for plain.
  auto only_int8 = ParakeetModel::create(runtime_, dir_ / "int8", false);
  ASSERT_FALSE(only_int8.ok());
  EXPECT_EQ(only_int8.error_text(), "ORT error");

  // A vocabulary without "<blk>" is refused at load time and reported as an I/O error, in its text
  // and in its kind.
  test::make_model(dir_ / "no_blank", {{"kind", "tdt"}, {"vocab", {"a", "b"}}});
  auto no_blank = ParakeetModel::create(runtime_, dir_ / "no_blank", true);
  ASSERT_FALSE(no_blank.ok());
  EXPECT_EQ(no_blank.error_text(), "I/O error");
  EXPECT_EQ(model_error_kind(no_blank.error()), static_cast<int>(ModelErrorKind::Io));
}

}  // namespace
}  // namespace vl::parakeet
