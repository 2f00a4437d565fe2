#pragma once
// Both speech engines over a temporary models folder, in slots a test can empty, with the
// generated models the tests install: Parakeet TDT and Canary folders and a random-weight Whisper
// file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dictation/model.hpp"
#include "integration/parakeet_engine/model_fixture.hpp"
#include "integration/whisper_engine/generated_model.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "runtime/locked.hpp"
#include "unit/whisper_engine/log_capture.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace vl::test {

namespace dictation_fs = std::filesystem;

// Four 80 ms frames of this vocabulary's model read "hello world.".
inline const std::vector<std::string>& tdt_vocabulary() {
  static const std::vector<std::string> vocab = {"<unk>", ws("hello"), ws("world"), ".", ws("vant"), "iro", "<blk>"};
  return vocab;
}
inline nlohmann::json hello_world_steps() { return {{0, 6, 1, 1}, {1, 1, 2, 1}, {2, 2, 3, 1}}; }

inline std::vector<std::string> canary_vocabulary() {
  return {"<|endoftext|>", "\u2581", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|de|>",
          "<|en|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>", ws("guten"), ws("tag"), "<|x|>", "."};
}

// Waits (in real time, at most 60 s) until `done` holds.
inline bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class DictationEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    auto parakeet = parakeet::ParakeetEngine::new_with_models_dir(dir_.path(), runtime_);
    ASSERT_TRUE(parakeet.ok()) << parakeet.error_text();
    parakeet_ = *parakeet;
    dictation_fs::create_directories(whisper_dir());
    auto whisper = whisper_engine::WhisperEngine::new_with_models_dir(whisper_dir());
    ASSERT_TRUE(whisper.ok()) << whisper.error_text();
    whisper_ = *whisper;
    parakeet_slot_.set(parakeet_);
    whisper_slot_.set(whisper_);
  }

  dictation::DictationModelConnections connections() {
    return {
        .parakeet_engine = [this] { return parakeet_slot_.get(); },
        .whisper_engine = [this] { return whisper_slot_.get(); },
        .parakeet_init = [this] {
          ++inits_;
          if (!parakeet_slot_.get()) parakeet_slot_.set(parakeet_);
          return ok();
        },
        .recording_active = [this] { return recording_.load(); },
    };
  }
  std::shared_ptr<dictation::DictationModel> dictation_model(rt::Clock& clock = rt::default_clock()) {
    return std::make_shared<dictation::DictationModel>(connections(), clock);
  }

  dictation_fs::path whisper_dir() const { return dir_ / "whisper"; }

  // A Parakeet catalogue model: TDT in the layout its name asks for, or Canary.
  void install_parakeet(const std::string& id, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json spec;
    if (id.rfind("canary", 0) == 0) {
      spec = {{"kind", "canary"}, {"vocab", canary_vocabulary()}, {"script", {11, 13, 12, 14}}};
    } else {
      spec = {{"kind", "tdt"}, {"vocab", tdt_vocabulary()}, {"steps", hello_world_steps()}};
      spec["layout"] = id.rfind("daduz", 0) == 0 ? "daduz" : "int8";
    }
    spec["pad"] = true;
    for (const auto& [key, value] : extra.items()) spec[key] = value;
    test::make_model(parakeet_->models_dir() / id, spec);
  }
  void install_whisper_random() { dictation_fs::copy_file(generated_model(), whisper_dir() / "ggml-random.bin"); }
  // A file with the model magic and `bytes` of nothing after it (sparse): listed as it size says,
  // refused by whisper.cpp when loaded.
  void install_whisper_hollow(const std::string& file, std::uintmax_t bytes) {
    { std::ofstream(whisper_dir() / file, std::ios::binary) << "\x6c\x6d\x67\x67"; }
    dictation_fs::resize_file(whisper_dir() / file, bytes);
  }

  std::shared_ptr<OnnxRuntime> runtime_ = onnx_runtime();
  TempDir dir_;
  std::shared_ptr<parakeet::ParakeetEngine> parakeet_;
  std::shared_ptr<whisper_engine::WhisperEngine> whisper_;
  rt::Locked<std::shared_ptr<parakeet::ParakeetEngine>> parakeet_slot_;
  rt::Locked<std::shared_ptr<whisper_engine::WhisperEngine>> whisper_slot_;
  std::atomic<int> inits_{0};
  std::atomic<bool> recording_{false};
};

}  // namespace vl::test
