#pragma once
// The diarization engine: holds at most one loaded model (the end-to-end Sortformer model or a
// segmentation-and-embedding pipeline) with its catalogue id, builds models from their installed
// files and turns 16 kHz mono audio into speaker turns. Every operation blocks; callers run them
// on the model executor. Safe from any thread: a diarization holds the loaded model for its whole
// run, so an unload or the swap of a load waits for it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "diarization_engine/engine/speaker_turn.hpp"
#include "diarization_engine/pipeline/speaker_pipeline.hpp"
#include "diarization_engine/sortformer/model.hpp"
#include "diarization_models/engine_slot.hpp"
#include "diarization_models/model_manager.hpp"
#include "support/onnx_runtime.hpp"
#include "support/result.hpp"

namespace vl::diarization {

using CancelCheck = std::function<bool()>;

// The available cores minus 2, at least 2 and at most 8 (2 when the count is unknown).
int diarization_thread_count();
int diarization_thread_count(unsigned cores);

// Sortformer results only: when two or more speakers were found and one of them talks 3 s or more
// in total, speakers under 3 s are dropped and the rest renumbered 0.. by first appearance.
std::vector<SpeakerTurn> apply_short_speaker_rule(std::vector<SpeakerTurn> turns);

// The cluster count a pipeline run uses for an optional speaker count: -1 without one, 1 for 0,
// else the count up to 99.
int pipeline_cluster_count(std::optional<std::uint32_t> num_speakers);

inline constexpr const char* kNoModelLoaded = "No diarization model loaded";
inline constexpr const char* kEnginePoisoned = "Diarization engine mutex poisoned";

class DiarizationEngine : public DiarizationModelEngine {
 public:
  DiarizationEngine(std::shared_ptr<DiarizationModelManager> manager, std::shared_ptr<const OnnxRuntime> runtime);

  // The factory the engine slot creates the engine with.
  static DiarizationEngineFactory factory(std::shared_ptr<const OnnxRuntime> runtime);

  Status load_model(const std::string& id) override;
  void unload_model() override;
  std::optional<std::string> current_model_id() const override;

  // Turns from the loaded model. No samples give no turns (nothing is looked at). Fails with
  // "No diarization model loaded", the model's own error, or when cancelled.
  Result<std::vector<SpeakerTurn>> diarize(std::vector<float> samples, const CancelCheck& cancelled = {});

  // With an explicit speaker count or threshold: a pipeline is built for this run alone with
  // them (the loaded model is not used); the end-to-end model ignores both, is loaded when it is
  // not current, and runs as diarize() does.
  Result<std::vector<SpeakerTurn>> diarize_with_options(const std::string& id, std::vector<float> samples,
                                                        std::optional<std::uint32_t> num_speakers,
                                                        std::optional<float> threshold, const CancelCheck& cancelled = {});

  const std::shared_ptr<DiarizationModelManager>& model_manager() const { return manager_; }

 private:
  using LoadedModel = std::variant<std::monostate, SortformerModel, SpeakerPipeline>;
  struct Files {
    std::string id;
    DiarizationModelKind kind;
    std::filesystem::path model;         // Sortformer
    std::filesystem::path segmentation;  // Pyannote
    std::filesystem::path embedding;
  };
  Result<Files> available_files(const std::string& id) const;
  Result<LoadedModel> build(const Files& files) const;
  Result<std::vector<SpeakerTurn>> run_loaded(std::vector<float> samples, const CancelCheck& cancelled);

  const std::shared_ptr<DiarizationModelManager> manager_;
  const std::shared_ptr<const OnnxRuntime> runtime_;
  std::mutex loaded_mutex_;  // held for a whole inference
  LoadedModel loaded_;
  bool poisoned_ = false;  // an inference or build ended by an exception while holding the lock
  mutable std::shared_mutex id_mutex_;
  std::optional<std::string> current_id_;
};

}  // namespace vl::diarization
