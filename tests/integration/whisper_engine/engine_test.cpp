// The engine on a generated model: the model lifecycle and the backend it reports, decoding real
// speech, the language vote and the short-audio handling.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "integration/engines/wav.hpp"
#include "integration/whisper_engine/generated_model.hpp"
#include "unit/whisper_engine/log_capture.hpp"
#include "whisper_engine/recogniser.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace vl::whisper_engine {
namespace {

namespace fs = std::filesystem;

// Runs a real engine on a small generated model that SetUp copies into a temporary folder and has
// discovered under the name "random". Tests load it by that name, decode the opening seconds of a
// speech clip and check results, counters, language votes and captured log lines. A file added
// later needs another discover_models before it can be loaded. The model's weights are generated,
// so the tests never compare recognised words. The folder is declared before the engine and so
// outlives it.
class EngineOnModel : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(test::generated_model(), dir_ / "ggml-random.bin");
    engine_ = *WhisperEngine::new_with_models_dir(dir_.path());
    (void)engine_->discover_models();
  }
  std::vector<float> speech(double seconds) {
    auto wav = test::read_wav_s16_mono(test::sample("jfk.wav"));
    EXPECT_TRUE(wav);
    // Cuts the clip to length at 16 kHz: 0.5 seconds become 8000 samples. Asking for more than the
    // clip holds would add silence at the end.
    wav->samples.resize(static_cast<std::size_t>(seconds * 16000));
    return wav->samples;
  }

  test::TempDir dir_;
  std::shared_ptr<WhisperEngine> engine_;
};

TEST_F(EngineOnModel, loads_reloads_and_switches_models) {
  // Log checks see only what is written while the capture exists, so it starts before the first
  // load.
  test::LogCapture logs;
  ASSERT_TRUE(engine_->load_model("random")) << "custom model";
  EXPECT_TRUE(engine_->is_model_loaded());
  EXPECT_EQ(engine_->get_current_model(), "random");
  ASSERT_TRUE(engine_->load_model("random"));
  EXPECT_TRUE(logs.contains("Model random is already loaded, skipping reload"));

  // A second model, then one whose file whisper.cpp refuses: the engine ends with no model.
  fs::copy_file(dir_ / "ggml-random.bin", dir_ / "ggml-second.bin");
  {
    // The inner block closes the stream, so the whole file is on disk before it is discovered and
    // loaded.
    std::ofstream broken(dir_ / "ggml-broken.bin", std::ios::binary);
    broken << "\x6c\x6d\x67\x67" << std::string(3 << 20, '\0');
  }
  (void)engine_->discover_models();
  ASSERT_TRUE(engine_->load_model("second"));
  EXPECT_TRUE(logs.contains("Unloading current model 'random' before loading 'second'"));
  EXPECT_EQ(engine_->get_current_model(), "second");
  // The loaded model is dropped before the new file is tried, so a refusal here leaves the engine
  // empty and not back on "second".
  auto refused = engine_->load_model("broken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text().rfind("Failed to load model broken: ", 0), 0u);
  EXPECT_FALSE(engine_->is_model_loaded());
  EXPECT_EQ(engine_->get_current_model(), std::nullopt);
  EXPECT_EQ(logs.count("📉Whisper model unloaded"), 2u);  // before "second" and before "broken"
}

// A model file that would make the engine read past its end, allocate without bound or meet a
// type it does not know is refused by its structure before the engine sees it; the real format
// still loads afterwards.
TEST_F(EngineOnModel, refuses_a_malformed_model_by_its_structure) {
  // The good model serves as the template: most cases below change one or two values in a copy, so
  // each refusal can be tied to that change.
  std::string model;
  {
    std::ifstream in(dir_ / "ggml-random.bin", std::ios::binary);
    model.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t name = model.find("encoder.positional_embedding");
  ASSERT_NE(name, std::string::npos);
  // The name is preceded by 12 bytes of fixed fields and 8 bytes of dimensions, so the record
  // starts 20 bytes before it. From there the dimension count is at +0, the name length at +4 and
  // the type at +8, the offsets used in the cases.
  const std::size_t tensor = name - 12 - 2 * 4;  // n_dims, name length, type, then two dimensions
  // Offsets from the start of the file: four bytes, then eleven 32-bit header values. The weight
  // type is the last of them, at 44, and the two widths are at 12 and 28. The first word's length
  // comes after the header, two more values, a table of 64320 bytes and a count, at 64380. They
  // fit this generated model, so a change to its layout must be followed here.
  constexpr std::size_t kFtype = 4 + 10 * 4, kAudioWidth = 4 + 2 * 4, kTextWidth = 4 + 6 * 4, kFirstWord = 4 + 44 + 8 + 80 * 201 * 4 + 4;
  // Takes the bytes by value, so the template stays unchanged and calls can be nested to alter two
  // fields. It overwrites four bytes and keeps the length; memcpy works at any alignment.
  auto put = [](std::string bytes, std::size_t at, std::int32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof(value));
    return bytes;
  };
  std::string noise(3 << 20, '\0');
  // A fixed seed gives the same noise in every run. Unsigned arithmetic wraps at 32 bits and the
  // top byte is kept: the first step gives 1025555898, whose top byte is 61.
  std::uint32_t lcg = 7;
  for (char& c : noise) c = static_cast<char>((lcg = lcg * 1664525u + 1013904223u) >> 24);
  // Each form doubles as the model's name, and reason is a piece of the expected message. The
  // noise case keeps the first four bytes so that the checks get past them, and expects only the
  // common prefix. In the word case, -1 is read back as the unsigned length 4294967295. In the
  // tail case, five extra bytes are taken for the start of another tensor record.
  const struct {
    const char* form;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"dimensions", put(model, tensor, 4096), "tensor 0 has 4096 dimensions"},
      {"noise", model.substr(0, 4) + noise, "Invalid model file: "},
      {"type", put(model, tensor + 8, 44), "tensor 0 has unknown type 44"},
      {"removed", put(model, tensor + 8, 4), "tensor 0 has unknown type 4"},
      {"ftype", put(model, kFtype, 99), "unknown weight type 99"},
      {"width", put(put(model, kAudioWidth, 4096), kTextWidth, 4096), "its dimensions ask for more than the file holds"},
      {"word", put(model, kFirstWord, -1), "word 0 is 4294967295 bytes long"},
      {"tname", put(model, tensor + 4, 1 << 30), "tensor 0 has a name of 1073741824 bytes"},
      {"cut", model.substr(0, model.size() - 1000), "holds more data than the file"},
      {"tail", model + std::string(5, '\0'), "the file ends inside its tensor table"},
  };
  // All files are written first, so one discovery finds them all. Each temporary stream closes at
  // the end of its statement.
  for (const auto& c : cases) {
    std::ofstream(dir_ / ("ggml-" + std::string(c.form) + ".bin"), std::ios::binary) << c.bytes;
  }
  (void)engine_->discover_models();
  for (const auto& c : cases) {
    auto refused = engine_->load_model(c.form);
    ASSERT_FALSE(refused) << c.form;
    // The message must begin with the model's name and the invalid-file prefix, while the reason
    // may stand anywhere in it.
    EXPECT_EQ(refused.error_text().rfind(std::string("Failed to load model ") + c.form + ": Invalid model file: ", 0), 0u)
        << refused.error_text();
    EXPECT_NE(refused.error_text().find(c.reason), std::string::npos) << refused.error_text();
    EXPECT_FALSE(engine_->is_model_loaded());
  }
  EXPECT_TRUE(engine_->load_model("random"));
}

// Goes through the devices ggml has registered and counts integrated graphics as a GPU too. With
// no devices at all the answer is false.
bool ggml_has_gpu_device() {
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    const auto type = ggml_backend_dev_type(ggml_backend_dev_get(i));
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) return true;
  }
  return false;
}

TEST_F(EngineOnModel, cpu_only_build_does_not_claim_a_gpu_in_its_log) {
  // With a GPU device the claims refused below could be true, so the test has nothing to say
  // there.
  if (ggml_has_gpu_device()) GTEST_SKIP() << "ggml has a GPU device here";
  test::LogCapture logs;
  // The fixture's engine was built before the capture began. A second one is made here so that
  // lines logged during construction are checked as well.
  auto engine = WhisperEngine::new_with_models_dir(dir_.path());
  ASSERT_TRUE(engine.ok()) << engine.error_text();
  (void)(*engine)->discover_models();
  ASSERT_TRUE((*engine)->load_model("random"));

  // The machine may still have a GPU runtime installed: "runtime_gpu=" may name it.
  for (const char* claim : {"attempting GPU acceleration", "GPU support: enabled", "acceleration support: enabled",
                            "compiled_backend=Vulkan", "use_gpu=true", "GPU acceleration ("})
    EXPECT_FALSE(logs.contains(claim)) << claim;
  EXPECT_TRUE(logs.contains("Hardware acceleration support: disabled"));
  // The space after CPU ends the word, so a longer backend name that begins the same way would not
  // match.
  EXPECT_TRUE(logs.contains("compiled_backend=CPU "));
  EXPECT_TRUE(logs.contains("Successfully loaded model: random with CPU (Performance Tier: "));
}

TEST_F(EngineOnModel, refuses_to_decode_without_a_model_and_counts_nothing) {
  EXPECT_EQ(engine_->transcribe_audio(speech(1), "en").error_text(), "No model loaded. Please load a model first.");
  EXPECT_EQ(engine_->transcribe_audio_with_confidence(speech(1), "en").error_text(),
            "No model loaded. Please load a model first.");
  // The missing model is noticed before the call is counted, unlike empty audio, which is counted
  // and then refused.
  EXPECT_EQ(engine_->transcription_count(), 0u);
}

TEST_F(EngineOnModel, decodes_real_speech_with_confidence_and_partial_flag) {
  ASSERT_TRUE(engine_->load_model("random"));
  auto text = engine_->transcribe_audio(speech(3), "en");
  ASSERT_TRUE(text) << text.error_text();
  auto scored = engine_->transcribe_audio_with_confidence(speech(3), "en");
  ASSERT_TRUE(scored) << scored.error_text();
  EXPECT_TRUE(scored->partial);
  // Confidence is either exactly 0 or between 0.1 and 1; a value such as 0.05 would fail.
  EXPECT_TRUE(scored->confidence == 0.0f || (scored->confidence >= 0.1f && scored->confidence <= 1.0f));
  EXPECT_EQ(engine_->transcription_count(), 1u);  // only the plain call counts
}

TEST_F(EngineOnModel, empty_audio_is_counted_and_refused) {
  ASSERT_TRUE(engine_->load_model("random"));
  test::LogCapture logs;
  EXPECT_EQ(engine_->transcribe_audio({}, "en").error_text(), "Input sample buffer was empty.");
  EXPECT_EQ(engine_->transcription_count(), 1u);
  // No samples make 0.0 seconds, so the short-audio warning is written although the decode is then
  // refused.
  EXPECT_TRUE(logs.contains("Audio duration is short (0.0s < 1.0s)"));
}

TEST_F(EngineOnModel, warns_once_per_run_of_short_audio) {
  ASSERT_TRUE(engine_->load_model("random"));
  test::LogCapture logs;
  // The first 0.5 warns, 0.6 belongs to the same run and stays quiet, 2.0 ends the run with the
  // resuming line, and the last 0.5 starts a new run and warns again: two warnings, one
  // resumption.
  for (double seconds : {0.5, 0.6, 2.0, 0.5}) ASSERT_TRUE(engine_->transcribe_audio(speech(seconds), "en"));
  EXPECT_EQ(logs.count("Audio duration is short"), 2u);
  EXPECT_EQ(logs.count("Audio duration normalized, resuming transcription"), 1u);
}

TEST_F(EngineOnModel, automatic_decodes_vote_and_lock_the_detected_language) {
  ASSERT_TRUE(engine_->load_model("random"));
  ASSERT_TRUE(engine_->transcribe_audio(speech(2), "auto"));
  EXPECT_EQ(engine_->auto_language().votes.size(), 1u);
  // No language means the same as "auto". The same audio gives a second vote, which locks the
  // language and empties the list of votes.
  ASSERT_TRUE(engine_->transcribe_audio(speech(2), std::nullopt));
  const auto lock = engine_->auto_language();
  ASSERT_TRUE(lock.locked_language.has_value());
  EXPECT_TRUE(lock.votes.empty());
  // A language given by the caller takes no part in the vote.
  engine_->clear_auto_language();
  // Only the lower-case spelling asks for detection. With a capital letter the text counts as a
  // given language, so no vote is added.
  ASSERT_TRUE(engine_->transcribe_audio(speech(2), "Auto"));
  EXPECT_TRUE(engine_->auto_language().votes.empty());
}

TEST_F(EngineOnModel, recogniser_takes_the_language_and_the_abort_check_of_each_call) {
  ASSERT_TRUE(engine_->load_model("random"));
  // Shares the fixture's engine, so votes cast through the recogniser show up in the state read
  // from engine_.
  WhisperRecogniser recogniser(engine_);
  speech::RecognitionParams params;
  params.language = "auto";
  auto heard = recogniser.recognise(speech(2), params);
  ASSERT_TRUE(heard) << heard.error_text();
  EXPECT_TRUE(heard->partial);
  EXPECT_TRUE(heard->confidence.has_value());
  EXPECT_EQ(engine_->auto_language().votes.size(), 1u) << "an automatic call votes";
  params.language = "en";
  ASSERT_TRUE(recogniser.recognise(speech(2), params));
  EXPECT_EQ(engine_->auto_language().votes.size(), 1u) << "a call in a given language does not";

  params.should_abort = [] { return true; };
  EXPECT_EQ(recogniser.recognise(speech(2), params).error_text(), "Transcription aborted");
  // Replacing the check lets the next call finish, so an abort ends only its own call and leaves
  // the engine usable.
  params.should_abort = [] { return false; };
  EXPECT_TRUE(recogniser.recognise(speech(2), params));
  // Four calls went through the recogniser, one of them aborted, and the counter did not move.
  EXPECT_EQ(engine_->transcription_count(), 0u) << "only the command path counts";
}

}  // namespace
}  // namespace vl::whisper_engine
