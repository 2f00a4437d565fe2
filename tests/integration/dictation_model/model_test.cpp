// Dictation's model loading on the real engines with generated models: which model is chosen, what
// a failed load ends, and the background warm-up with its delay, its priming and its stop.
#include <gtest/gtest.h>

#include "dictation/model.hpp"
#include "integration/dictation_model/speech_engines.hpp"
#include "runtime/clock.hpp"

namespace vl::dictation {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// The engines, their slots, the recording_ flag and the inits_ count come from the base.
// GoogleTest makes a new fixture for each test, so no loaded model carries over.
class ModelLoading : public test::DictationEngines {};

TEST_F(ModelLoading, a_model_loaded_in_either_engine_is_used_as_it_is) {
  install_parakeet("daduz-irarav-pro-int8");
  install_whisper_random();
  (void)whisper_->discover_models();
  // Whisper is loaded by hand while a Parakeet model is installed but not loaded, so a fresh
  // choice would have gone the other way.
  ASSERT_TRUE(whisper_->load_model("random"));
  auto model = dictation_model();
  LogCapture logs;
  EXPECT_TRUE(model->is_dictation_model_loaded());
  auto load = model->load_dictation_model();
  ASSERT_TRUE(load.ok()) << load.error_text();
  EXPECT_TRUE(load->loaded);
  EXPECT_FALSE(parakeet_->is_model_loaded()) << "an installed Parakeet model does not replace the loaded Whisper one";
  EXPECT_EQ(whisper_->get_current_model(), "random");
  // With a model in place the load returns before choosing, so the line that announces a choice is
  // absent.
  EXPECT_FALSE(logs.contains("Dictation: loading"));
}

TEST_F(ModelLoading, loads_the_first_installed_parakeet_model_and_leaves_whisper_alone) {
  // Installed first on purpose: if install order decided, this one would be loaded.
  install_parakeet("canary-1b-v2-int8");
  install_parakeet("parakeet-tdt-0.6b-v2-int8");
  install_whisper_random();
  auto model = dictation_model();
  EXPECT_FALSE(model->is_dictation_model_loaded());
  LogCapture logs;
  auto load = model->load_dictation_model();
  ASSERT_TRUE(load.ok()) << load.error_text();
  EXPECT_TRUE(load->loaded);
  EXPECT_EQ(parakeet_->get_current_model(), "parakeet-tdt-0.6b-v2-int8") << "catalogue order, not install order";
  EXPECT_FALSE(whisper_->is_model_loaded());
  EXPECT_EQ(logs.count("Dictation: loading 'parakeet-tdt-0.6b-v2-int8'"), 1u);
  EXPECT_TRUE(model->is_dictation_model_loaded());
}

TEST_F(ModelLoading, whisper_takes_the_earliest_catalogue_model_then_custom_files) {
  // No Parakeet model installed: Whisper is next. A too-small "base" is skipped; "small" comes
  // before "medium" (both hollow, so their load is refused, which names the one chosen).
  install_whisper_hollow("ggml-base.bin", 3u << 20);
  // Medium is written before small, so the order of the files can't explain why small is chosen.
  install_whisper_hollow("ggml-medium.bin", 1500ull << 20);
  install_whisper_hollow("ggml-small.bin", 466ull << 20);
  install_whisper_random();
  auto model = dictation_model();
  {
    LogCapture logs;
    auto load = model->load_dictation_model();
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.error_text().rfind("Failed to load model small: ", 0), 0u) << load.error_text();
    // One line means one attempt: after small fails, neither medium nor the custom file is tried.
    EXPECT_EQ(logs.count("Dictation: loading"), 1u);
  }
  // Only the too-small base file is left from the catalogue. The same model object is asked again,
  // so it has to notice the changed folder.
  std::filesystem::remove(whisper_dir() / "ggml-small.bin");
  std::filesystem::remove(whisper_dir() / "ggml-medium.bin");
  auto load = model->load_dictation_model();
  ASSERT_TRUE(load.ok()) << load.error_text();
  EXPECT_TRUE(load->loaded);
  EXPECT_EQ(whisper_->get_current_model(), "random") << "a custom file when no catalogue model is available";
}

TEST_F(ModelLoading, an_empty_parakeet_slot_goes_straight_to_whisper) {
  install_parakeet("daduz-irarav-pro-int8");
  install_whisper_random();
  // The slot decides, not the files: with no engine in it the installed Parakeet model is passed
  // over, though parakeet_ itself still exists.
  parakeet_slot_.set(nullptr);
  auto load = dictation_model()->load_dictation_model();
  ASSERT_TRUE(load.ok()) << load.error_text();
  EXPECT_TRUE(load->loaded);
  EXPECT_EQ(whisper_->get_current_model(), "random");
  EXPECT_FALSE(parakeet_->is_model_loaded());
}

TEST_F(ModelLoading, nothing_to_load_is_not_an_error_and_logs_nothing) {
  struct Case {
    const char* name;
    bool parakeet_slot;
    bool whisper_slot;
  };
  for (const Case& c : {Case{"no engines", false, false}, Case{"engines without models", true, true}}) {
    // Both slots are set in each round, because the cases share one fixture.
    parakeet_slot_.set(c.parakeet_slot ? parakeet_ : nullptr);
    whisper_slot_.set(c.whisper_slot ? whisper_ : nullptr);
    auto model = dictation_model();
    LogCapture logs;
    EXPECT_FALSE(model->is_dictation_model_loaded()) << c.name;
    // Three outcomes are told apart: an error, a loaded model, and success with `loaded` false
    // when there is nothing to load.
    auto load = model->load_dictation_model();
    ASSERT_TRUE(load.ok()) << c.name << ": " << load.error_text();
    EXPECT_FALSE(load->loaded) << c.name;
    EXPECT_FALSE(logs.contains("Dictation:")) << c.name;
  }
}

TEST_F(ModelLoading, a_failed_parakeet_load_ends_the_load_without_trying_whisper) {
  install_parakeet("daduz-irarav-pro-int8");
  // Right size, wrong content.
  const auto encoder = parakeet_->models_dir() / "daduz-irarav-pro-int8" / "encoder-model.int8.onnx";
  const auto size = std::filesystem::file_size(encoder);
  { std::ofstream(encoder, std::ios::binary | std::ios::trunc) << "not a model"; }
  // The text is only 11 bytes; resizing fills the rest with zeros. The file keeps its size and so
  // still counts as installed, and the load fails on its content.
  std::filesystem::resize_file(encoder, size);
  install_whisper_random();
  auto model = dictation_model();
  auto load = model->load_dictation_model();
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(load.error_text().rfind("Failed to load Parakeet model daduz-irarav-pro-int8: ", 0), 0u) << load.error_text();
  EXPECT_FALSE(whisper_->is_model_loaded());

  // The warm-up logs the same failure and shows nothing else.
  LogCapture logs;
  // Called directly, the warm-up runs on this thread without the delay, so its log can be checked
  // as soon as it returns.
  model->warm_up_dictation_model();
  EXPECT_EQ(logs.count("Dictation: warm-up failed: Failed to load Parakeet model daduz-irarav-pro-int8: "), 1u);
  EXPECT_FALSE(logs.contains("warm in"));
  EXPECT_FALSE(whisper_->is_model_loaded());
}

TEST_F(ModelLoading, warm_up_waits_three_seconds_then_loads_and_primes_parakeet) {
  install_parakeet("daduz-irarav-pro-int8");
  parakeet_slot_.set(nullptr);  // made by the warm-up's init
  rt::VirtualClock clock;
  auto model = dictation_model(clock);
  LogCapture logs;
  ASSERT_TRUE(model->spawn_warm_up());
  // The warm-up thread has to be asleep before time moves. Otherwise its three seconds would start
  // after the advance and the test would miss them.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // 2999 ms leave one millisecond of the 3 s, so the step below hits the limit exactly.
  clock.advance(2999ms);
  EXPECT_EQ(clock.sleepers(), 1u) << "still waiting";
  EXPECT_EQ(inits_, 0);
  clock.advance(1ms);
  // Loading is real work on another thread and takes real time, so the test polls for the closing
  // log line.
  ASSERT_TRUE(test::eventually([&] { return logs.contains("Dictation: speech model warm in "); }));
  EXPECT_EQ(inits_, 1);
  EXPECT_EQ(parakeet_->get_current_model(), "daduz-irarav-pro-int8");
  // 8000 samples / 16000 Hz = 0.5 s.
  EXPECT_EQ(logs.count("Parakeet transcribing 8000 samples"), 1u) << "half a second of silence primes the model";

  // A later warm-up finds the model loaded and ends without a word.
  logs.clear();
  model->warm_up_dictation_model();
  EXPECT_FALSE(logs.contains("Dictation:"));
}

TEST_F(ModelLoading, warm_up_loads_whisper_without_priming_and_reports_an_empty_install) {
  auto model = dictation_model();
  {
    LogCapture logs;
    // Nothing is installed yet, so this run ends with the message. The model installed afterwards
    // has to be found by a second run on the same object.
    model->warm_up_dictation_model();
    EXPECT_EQ(logs.count("Dictation: no speech model installed to warm up"), 1u);
    EXPECT_EQ(inits_, 1) << "the Parakeet engine is made even when nothing comes of it";
  }
  install_whisper_random();
  LogCapture logs;
  model->warm_up_dictation_model();
  EXPECT_EQ(whisper_->get_current_model(), "random");
  // Priming would show up here as a transcription; for Whisper the warm-up ends with the load.
  EXPECT_EQ(whisper_->transcription_count(), 0u) << "no silent decoding for Whisper";
  EXPECT_EQ(logs.count("Dictation: speech model warm in "), 1u);
}

TEST_F(ModelLoading, warm_up_during_a_recording_does_nothing) {
  install_parakeet("daduz-irarav-pro-int8");
  recording_ = true;
  auto model = dictation_model();
  LogCapture logs;
  model->warm_up_dictation_model();
  EXPECT_FALSE(parakeet_->is_model_loaded());
  // The recording is checked before the engine is made, so not even the init runs.
  EXPECT_EQ(inits_, 0);
  EXPECT_FALSE(logs.contains("Dictation:"));
}

TEST_F(ModelLoading, stop_ends_waiting_warm_ups_and_refuses_new_ones) {
  install_parakeet("daduz-irarav-pro-int8");
  rt::VirtualClock clock;
  auto model = dictation_model(clock);
  ASSERT_TRUE(model->spawn_warm_up());
  // A second warm-up is accepted while the first still waits, so stop() has two threads to end.
  ASSERT_TRUE(model->spawn_warm_up());
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  // The clock has not moved, so stop() itself has to wake the waiting threads. None is pending
  // when it returns.
  model->stop();
  EXPECT_EQ(model->pending_warm_ups(), 0u);
  EXPECT_FALSE(model->spawn_warm_up());
  // Well past the 3 s delay: a warm-up that had survived the stop would start loading now.
  clock.advance(10s);
  EXPECT_FALSE(parakeet_->is_model_loaded());
  EXPECT_EQ(inits_, 0);
}

}  // namespace
}  // namespace vl::dictation
