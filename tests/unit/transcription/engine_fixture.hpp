#pragma once
// A real database file, Whisper and Parakeet services over temporary model folders, and generated
// models that tests move in and out of those folders.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transcription/transcription_service.hpp"
#include "database/repositories/setting.hpp"
#include "database/state.hpp"
#include "integration/parakeet_engine/model_fixture.hpp"
#include "integration/whisper_engine/generated_model.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "parakeet_engine/parakeet_service.hpp"
#include "shell/app.hpp"
#include "unit/database/db_test_support.hpp"
#include "whisper_engine/whisper_engine.hpp"
#include "whisper_engine/whisper_service.hpp"

namespace vl::test {

namespace fs = std::filesystem;

// The engines' model folders for the whole test program, and a generated Parakeet model kept
// beside them so placing it is a rename, not a new generation.
class ModelFolders {
 public:
  static ModelFolders& get() {
    static ModelFolders folders;
    return folders;
  }
  fs::path whisper_dir() const { return root_ / "whisper"; }
  fs::path root() const { return root_.path(); }
  fs::path parakeet_dir() const { return root_ / "parakeet"; }
  const std::shared_ptr<OnnxRuntime>& runtime() const { return runtime_; }

  // Places the generated Whisper model under `name` ("ggml-<name>.bin").
  void place_whisper(const std::string& name) const {
    fs::copy_file(generated_model(), whisper_dir() / ("ggml-" + name + ".bin"), fs::copy_options::overwrite_existing);
  }
  void place_parakeet() const { fs::rename(stash_ / kParakeetModel, parakeet_dir() / kParakeetModel); }
  // Takes every model out of both folders.
  void clear() const {
    if (fs::exists(parakeet_dir() / kParakeetModel)) fs::rename(parakeet_dir() / kParakeetModel, stash_ / kParakeetModel);
    for (const auto& entry : fs::directory_iterator(whisper_dir())) fs::remove_all(entry.path());
  }

  static constexpr const char* kParakeetModel = "daduz-irarav-pro-int8";

 private:
  ModelFolders() {
    fs::create_directories(whisper_dir());
    fs::create_directories(stash_);
    fs::create_directories(parakeet_dir());
    const std::vector<std::string> vocab = {"<unk>", ws("hello"), ws("world"), ".", "<blk>"};
    make_model(stash_ / kParakeetModel, {{"kind", "tdt"}, {"layout", "daduz"}, {"pad", true}, {"vocab", vocab},
                                         {"steps", {{0, 4, 1, 1}, {1, 1, 2, 1}, {2, 2, 3, 1}}}});
  }
  std::shared_ptr<OnnxRuntime> runtime_ = onnx_runtime();
  TempDir root_;
  fs::path stash_ = root_ / "stash";
};

// One application handle with a fresh database, its own transcription, Whisper and Parakeet
// services (the engines over the model folders), and the `model-loading-status` events it saw.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models().clear();
    manager_ = std::make_unique<database::DatabaseManager>(open_fresh(db_dir_));
    app_.manage(std::make_shared<database::AppState>(database::AppState{*manager_}));
    whisper_->set_models_directory(models().whisper_dir());
    app_.manage(whisper_);
    parakeet_->set_models_directory(models().root());
    app_.manage(parakeet_);
    transcription_->connect_engines({whisper_, parakeet_});
    app_.manage(transcription_);
    app_.listen("model-loading-status", [this](const nlohmann::json& payload) {
      std::lock_guard lock(mutex_);
      stages_.push_back(payload.at("stage").get<std::string>() + ": " + payload.at("message").get<std::string>());
    });
  }
  void TearDown() override {
    if (auto w = whisper_->engine()) w->unload_model();
    if (auto p = parakeet_->engine()) p->unload_model();
    models().clear();
  }

  static ModelFolders& models() { return ModelFolders::get(); }
  const database::Pool& pool() const { return manager_->pool(); }

  void configure(const std::string& provider, const std::string& model) {
    ASSERT_TRUE(database::save_transcript_config(pool(), provider, model).ok());
  }
  // Stores the custom endpoint record as given (the row is created when missing).
  void store_endpoint(const std::string& json_text) {
    if (!*database::has_transcript_config(pool())) configure("customEndpoint", "");
    exec(pool(), "UPDATE transcript_settings SET customTranscriptConfig = '" + json_text + "' WHERE id = '1'");
  }

  std::vector<std::string> stages() {
    std::lock_guard lock(mutex_);
    auto out = stages_;
    stages_.clear();
    return out;
  }

  TempDir db_dir_;
  std::unique_ptr<database::DatabaseManager> manager_;
  shell::App app_;
  std::shared_ptr<whisper_engine::WhisperService> whisper_ = std::make_shared<whisper_engine::WhisperService>();
  std::shared_ptr<parakeet::ParakeetService> parakeet_ = std::make_shared<parakeet::ParakeetService>(models().runtime());
  std::shared_ptr<transcription::TranscriptionService> transcription_ =
      std::make_shared<transcription::TranscriptionService>();
  std::mutex mutex_;
  std::vector<std::string> stages_;
};

}  // namespace vl::test
