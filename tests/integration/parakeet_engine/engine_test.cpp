// The engine on generated model folders: discovery and statuses, loading and switching models,
// transcription of both kinds, the Canary prompt and limits, and dictation with vocabulary.
#include <gtest/gtest.h>

#include <fstream>

#include "integration/parakeet_engine/model_fixture.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "parakeet_engine/recogniser.hpp"

namespace vl::parakeet {
namespace {

namespace fs = std::filesystem;
using test::ws;

// Feeds scripted models to the real runtime, so the expected text follows from token ids and not
// from sound. A token's id is its position in the vocabulary, and the steps and scripts in the
// tests refer to these positions. The usual order is to place a folder, discover, load and
// transcribe, since loading relies on the statuses that the last discovery recorded. The Canary
// decoding tests skip the engine and create the model straight from a folder.
const std::vector<std::string> kTdtVocab = {"<unk>", ws("hello"), ws("world"), ".", ws("vant"), "iro", "<blk>"};
// Must stay the position of "<blk>" above. It stands as the previous token in the first row of
// each step list, before anything has been emitted.
constexpr int kBlank = 6;

// Scripts use these positions: 11 is "guten", 12 "tag", 13 a control token and 14 the full stop.
// German and English have a language token and French has none, which the prompt test relies on.
std::vector<std::string> canary_vocab() {
  return {"<|endoftext|>", "\u2581", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|de|>",
          "<|en|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>", ws("guten"), ws("tag"), "<|x|>", "."};
}

// Gives each test an engine over an empty models directory. No discovery runs in the set-up, so a
// test has to trigger it, through status_of or directly, before it loads a model.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = ParakeetEngine::new_with_models_dir(dir_.path(), runtime_);
    ASSERT_TRUE(engine.ok()) << engine.error_text();
    engine_ = *engine;
  }

  // A generated TDT model in the layout of the catalogue's first model, padded to its sizes.
  void place_tdt(nlohmann::json steps) {
    // Each step row holds frame, previous token, token to emit and frames to advance. A row is
    // reached when the frame and token before it lead there, so the rows must form a chain.
    test::make_model(engine_->models_dir() / "daduz-irarav-pro-int8",
                     {{"kind", "tdt"}, {"layout", "daduz"}, {"pad", true}, {"vocab", kTdtVocab}, {"steps", steps}});
  }

  // Discovers again on each call, which also refreshes the statuses that load_model checks. An id
  // outside the catalogue gives a failed status, which no test expects.
  SpeechModelStatus status_of(const std::string& id) {
    for (const auto& m : engine_->discover_models())
      if (m.name == id) return m.status;
    return SpeechModelStatus::failed("absent");
  }

  // Declared first so that it outlives the engine, which is destroyed before the folder and the
  // runtime.
  std::shared_ptr<OnnxRuntime> runtime_ = test::onnx_runtime();
  test::TempDir dir_;
  std::shared_ptr<ParakeetEngine> engine_;
};

TEST_F(Engine, discovers_loads_and_transcribes_a_generated_model) {
  EXPECT_FALSE(engine_->load_model("daduz-irarav-pro-int8").ok()) << "no discovery yet";
  // The chain gives "hello" at frame 0, "world" at 1 and "." at 2, each advancing one frame. The
  // full stop has no word-start mark, so it joins on without a space.
  place_tdt({{0, kBlank, 1, 1}, {1, 1, 2, 1}, {2, 2, 3, 1}});
  const auto models = engine_->discover_models();
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(models[0].status, SpeechModelStatus::available());
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(models[i].status, SpeechModelStatus::missing()) << models[i].name;

  EXPECT_EQ(engine_->transcribe_audio(test::frames_of_audio(4), std::nullopt).error_text(),
            "No Parakeet model loaded. Please load a model first.");
  auto loaded = engine_->load_model("daduz-irarav-pro-int8");
  ASSERT_TRUE(loaded.ok()) << loaded.error_text();
  EXPECT_TRUE(engine_->load_model("daduz-irarav-pro-int8").ok()) << "already loaded";
  EXPECT_EQ(engine_->get_current_model(), "daduz-irarav-pro-int8");
  auto text = engine_->transcribe_audio(test::frames_of_audio(4), "de");
  ASSERT_TRUE(text.ok()) << text.error_text();
  EXPECT_EQ(*text, "hello world.");

  // Token times come with the result for the callers that lock the model themselves.
  {
    auto result = engine_->current_model().write(
        [](std::optional<LoadedSpeechModel>& model) { return model->transcribe(test::frames_of_audio(4), std::nullopt); });
    ASSERT_TRUE(result.ok());
    // One frame lasts 0.08 s, so tokens at frames 0, 1 and 2 start at 0, 0.08 and 0.16 s.
    EXPECT_EQ(result->timestamps, (std::vector<float>{0.0f, 0.08f, 0.16f}));
  }

  // Files removed: the status check comes before the "already loaded" shortcut.
  fs::remove(engine_->models_dir() / "daduz-irarav-pro-int8" / "encoder-model.int8.onnx.data");
  // This call rediscovers, and so the engine learns that the file has gone.
  EXPECT_EQ(status_of("daduz-irarav-pro-int8"), SpeechModelStatus::missing());
  EXPECT_EQ(engine_->load_model("daduz-irarav-pro-int8").error_text(),
            "Parakeet model daduz-irarav-pro-int8 is not downloaded");
  // The refused load left the earlier model in memory, so there is still one to unload; the second
  // call finds none.
  EXPECT_TRUE(engine_->unload_model());
  EXPECT_FALSE(engine_->unload_model());
  EXPECT_FALSE(engine_->get_current_model());
}

TEST_F(Engine, corrupted_folder_is_listed_with_sizes_and_refused) {
  const auto folder = engine_->models_dir() / "canary-1b-v2-int8";
  fs::create_directories(folder);
  for (auto [name, size] : std::vector<std::pair<std::string, std::uintmax_t>>{
           {"encoder-model.int8.onnx", 770'000'000}, {"decoder-model.int8.onnx", 150'000'000},
           {"nemo128.onnx", 100'000}, {"vocab.txt", 99'999}}) {
    std::ofstream(folder / name).close();
    fs::resize_file(folder / name, size);
  }
  // The found size is the sum of the four files: 770,000,000 + 150,000,000 + 100,000 + 99,999. The
  // expected size is 1030 MiB in bytes.
  EXPECT_EQ(status_of("canary-1b-v2-int8"), SpeechModelStatus::corrupted(920'199'999, 1'080'033'280));
  EXPECT_EQ(engine_->load_model("canary-1b-v2-int8").error_text(),
            "Parakeet model canary-1b-v2-int8 is corrupted and cannot be loaded");
  // The asked name comes back even though the model is corrupted, so a returned name does not
  // prove that it can be loaded.
  EXPECT_EQ(engine_->find_available_model("canary-1b-v2-int8"), "canary-1b-v2-int8") << "nothing available";
}

TEST_F(Engine, canary_decodes_after_its_language_prompt) {
  // The script puts the control token 13 between the two words; it must show up in neither the
  // text nor the tokens.
  test::make_model(dir_ / "canary", {{"kind", "canary"}, {"vocab", canary_vocab()}, {"script", {11, 13, 12, 14}}});
  auto model = CanaryModel::create(runtime_, dir_ / "canary", true);
  ASSERT_TRUE(model.ok()) << model.error_text();
  // 160,000 samples = 10 s; three kept tokens.
  auto result = model->transcribe_samples(std::vector<float>(160000, 0.1f), "de-DE");
  ASSERT_TRUE(result.ok()) << result.error_text();
  EXPECT_EQ(result->text, "guten tag.");
  // The tokens keep their leading space, while the joined text loses the one at its start.
  EXPECT_EQ(result->tokens, (std::vector<std::string>{" guten", " tag", "."}));
  ASSERT_EQ(result->timestamps.size(), 3u);
  // Times are spread evenly over the audio: 10 s over three kept tokens puts the second at 3.33 s.
  EXPECT_FLOAT_EQ(result->timestamps[1], 10.0f / 3.0f);

  // "auto" follows the interface language, whose token this vocabulary lacks.
  auto french = model->transcribe_samples(std::vector<float>(16000, 0.1f), std::nullopt, "fr-FR");
  // English is in the vocabulary, yet it is not used as a substitute.
  ASSERT_FALSE(french.ok());
  EXPECT_EQ(french.error_text(), "I/O error");
}

TEST_F(Engine, canary_stops_at_the_sequence_limit_and_refuses_bad_memory_shapes) {
  test::make_model(dir_ / "endless", {{"kind", "canary"}, {"vocab", canary_vocab()}, {"endless", 12}});
  auto model = CanaryModel::create(runtime_, dir_ / "endless", true);
  ASSERT_TRUE(model.ok()) << model.error_text();
  auto result = model->transcribe_samples(std::vector<float>(16000, 0.1f), "en");
  ASSERT_TRUE(result.ok()) << result.error_text();
  // The model repeats token 12 and never ends by itself, so the length limit is what stops the
  // loop, even for one second of audio.
  EXPECT_EQ(result->tokens.size(), 1014u);

  test::make_model(dir_ / "dynamic", {{"kind", "canary"}, {"vocab", canary_vocab()}, {"layers", -1}});
  // A memory input without a fixed layer count is refused on creation, before any audio is taken.
  auto bad = CanaryModel::create(runtime_, dir_ / "dynamic", true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error_text(), "Failed to get tensor shape for input: decoder_mems");
}

TEST_F(Engine, dictation_keeps_biased_text_only_when_words_agree) {
  // Frame 0 prefers "hello" narrowly over " vant": the term "vantiro" pulls it over.
  // Scripted rows give one clear token per frame, so only the bias can change them.
  place_tdt({{0, kBlank, 1, 1}, {1, 1, 2, 1}});
  (void)engine_->discover_models();
  auto loaded = engine_->load_model("daduz-irarav-pro-int8");
  ASSERT_TRUE(loaded.ok()) << loaded.error_text();
  // An empty term list gives the plain transcription, the baseline for the biased run.
  auto plain = engine_->transcribe_audio_with_vocabulary(test::frames_of_audio(2), std::nullopt, {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "hello world");
  auto with_terms = engine_->transcribe_audio_with_vocabulary(test::frames_of_audio(2), std::nullopt, {"vantiro"});
  ASSERT_TRUE(with_terms.ok()) << with_terms.error_text();
  EXPECT_EQ(*with_terms, "hello world") << "a clear winner is not overturned";
  engine_->unload_model();
  // The audio is empty too, so the missing model is what gets reported first. The wording differs
  // from that of transcribe_audio, and the recogniser test uses this to tell the two paths apart.
  EXPECT_EQ(engine_->transcribe_audio_with_vocabulary({}, std::nullopt, {"vantiro"}).error_text(), "No model loaded");
}

TEST_F(Engine, recogniser_gives_word_times_and_takes_the_terms_of_each_call) {
  place_tdt({{0, kBlank, 1, 1}, {1, 1, 2, 1}, {2, 2, 3, 1}});
  (void)engine_->discover_models();
  ASSERT_TRUE(engine_->load_model("daduz-irarav-pro-int8").ok());
  ParakeetRecogniser recogniser(engine_);
  speech::RecognitionParams params;
  auto heard = recogniser.recognise(test::frames_of_audio(4), params);
  ASSERT_TRUE(heard.ok()) << heard.error_text();
  EXPECT_EQ(heard->text, "hello world.");
  // No confidence is given, which differs from a confidence of zero.
  EXPECT_FALSE(heard->confidence);
  // Three tokens make two words, because "." does not begin a word and is added to "world".
  ASSERT_EQ(heard->words.size(), 2u);
  EXPECT_EQ(heard->words[1].text, "world.");
  // The float is widened and not rounded, so the expected value has to come from 0.08f; the double
  // 0.08 is a different number.
  EXPECT_DOUBLE_EQ(heard->words[1].start, static_cast<double>(0.08f));

  // Terms take the dictation path, whose own refusal shows once the model is gone.
  engine_->unload_model();
  EXPECT_EQ(recogniser.recognise(test::frames_of_audio(4), params).error_text(),
            "No Parakeet model loaded. Please load a model first.");
  // The same recogniser is used again: the terms are read from the parameters of each call and not
  // kept from its creation.
  params.vocabulary = {"vantiro"};
  EXPECT_EQ(recogniser.recognise(test::frames_of_audio(4), params).error_text(), "No model loaded");
}

}  // namespace
}  // namespace vl::parakeet
