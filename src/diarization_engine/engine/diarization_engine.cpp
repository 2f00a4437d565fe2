/*
 * Runs speaker diarization with one of two model kinds, a segmentation and embedding pipeline or a
 * Sortformer model. load_model() resolves the files, builds the model outside the locks and swaps
 * it in; diarize() then runs whatever is loaded. loaded_mutex_ guards the model and the poisoned
 * flag, id_mutex_ the current id. diarize_with_options() instead builds a pipeline for the one
 * call when the model is of the Pyannote kind, and uses the loaded model otherwise.
 */
#include "diarization_engine/engine/diarization_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <thread>

#include "diarization_models/catalog.hpp"
#include "support/allowed_cpus.hpp"
#include "support/log.hpp"

namespace vl::diarization {
namespace {

constexpr const char* kTarget = "app_lib::diarization_engine::engine";
constexpr float kShortSpeakerSeconds = 3.0f;
constexpr float kDefaultThreshold = 0.7f;

std::string option_text(const std::optional<std::uint32_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
std::string option_text(const std::optional<float>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

SpeakerPipelineConfig pipeline_config(const std::filesystem::path& segmentation, const std::filesystem::path& embedding,
                                      int clusters, float threshold) {
  SpeakerPipelineConfig config;
  config.segmentation_model = segmentation;
  config.embedding_model = embedding;
  config.threads = diarization_thread_count();
  config.num_clusters = clusters;
  config.threshold = threshold;
  return config;
}

std::string pipeline_failure(const std::string& id, const std::string& cause) {
  return fmt::format("Failed to create the speaker diarization pipeline for '{}': {}", id, cause);
}

}  // namespace

// Leaves two cores free within the limits of 2 and 8 threads: 1 core gives 2, 6 give 4 and 16 give
// 8. A count of 0 gives 2 as well.
int diarization_thread_count(unsigned cores) {
  if (cores == 0) return 2;
  const int spare = static_cast<int>(cores) - 2;
  return std::clamp(spare, 2, 8);
}

int diarization_thread_count() { return diarization_thread_count(allowed_cpus()); }

// No count becomes -1, the same value build() passes when nobody asked for a number. A request for
// 0 becomes 1, and 150 is cut to 99.
int pipeline_cluster_count(std::optional<std::uint32_t> num_speakers) {
  if (!num_speakers) return -1;
  if (*num_speakers == 0) return 1;
  return static_cast<int>(std::min<std::uint32_t>(*num_speakers, 99));
}

// Drops speakers whose turns add up to less than 3 s and closes the gaps in the numbering. If
// speaker 0 talks for 2 s and speaker 4 for 5 s, the turns of 0 go and 4 becomes 0. With fewer
// than two speakers, or when nobody reaches 3 s, the turns come back unchanged, numbers included.
std::vector<SpeakerTurn> apply_short_speaker_rule(std::vector<SpeakerTurn> turns) {
  std::map<std::uint32_t, float> totals;
  for (const SpeakerTurn& t : turns) totals[t.speaker] += t.end - t.start;
  if (totals.size() < 2) return turns;
  const bool anyone_long = std::any_of(totals.begin(), totals.end(), [](const auto& e) { return e.second >= kShortSpeakerSeconds; });
  if (!anyone_long) return turns;
  std::vector<SpeakerTurn> kept;
  std::map<std::uint32_t, std::uint32_t> renumbered;
  for (const SpeakerTurn& t : turns) {
    if (totals[t.speaker] < kShortSpeakerSeconds) continue;
    // The size is taken before the insertion, so new speakers get 0, 1, 2 in order of first kept
    // turn; a known speaker keeps its number.
    auto [it, added] = renumbered.try_emplace(t.speaker, static_cast<std::uint32_t>(renumbered.size()));
    kept.push_back({t.start, t.end, it->second});
  }
  return kept;
}

DiarizationEngine::DiarizationEngine(std::shared_ptr<DiarizationModelManager> manager, std::shared_ptr<const OnnxRuntime> runtime)
    : manager_(std::move(manager)), runtime_(std::move(runtime)) {}

DiarizationEngineFactory DiarizationEngine::factory(std::shared_ptr<const OnnxRuntime> runtime) {
  return [runtime = std::move(runtime)](std::shared_ptr<DiarizationModelManager> manager)
             -> Result<std::shared_ptr<DiarizationModelEngine>> {
    return std::shared_ptr<DiarizationModelEngine>(std::make_shared<DiarizationEngine>(std::move(manager), runtime));
  };
}

// Takes just the id lock, not loaded_mutex_, which run_loaded() holds for a whole run.
std::optional<std::string> DiarizationEngine::current_model_id() const {
  std::shared_lock lock(id_mutex_);
  return current_id_;
}

// Checks the model's status before looking up paths, and fills in the path fields of its own kind,
// leaving the others empty.
Result<DiarizationEngine::Files> DiarizationEngine::available_files(const std::string& id) const {
  auto status = manager_->model_status(id);
  if (!status) return status.error();
  if (status->kind != DiarizationModelStatus::Kind::Available)
    return fail(fmt::format("Diarization model '{}' is not available (status: {})", id, status_text(*status)));
  auto entry = find_catalog_model(id);
  if (!entry) return entry.error();
  Files files{id, (*entry)->kind, {}, {}, {}};
  if (files.kind == DiarizationModelKind::Sortformer) {
    files.model = manager_->sortformer_model_path(id);
  } else {
    files.segmentation = manager_->segmentation_model_path(id);
    files.embedding = manager_->embedding_model_path(id);
  }
  return files;
}

// Touches no shared model state, so load_model() can call it without a lock. The pipeline made
// here has no fixed speaker count and the default threshold.
Result<DiarizationEngine::LoadedModel> DiarizationEngine::build(const Files& files) const {
  if (files.kind == DiarizationModelKind::Sortformer) {
    auto model = SortformerModel::create(runtime_, files.model, diarization_thread_count(), SortformerPostprocessConfig{});
    if (!model) return model.error();
    return LoadedModel(std::in_place_type<SortformerModel>, std::move(model).value());
  }
  auto pipeline = SpeakerPipeline::create(runtime_, pipeline_config(files.segmentation, files.embedding, -1, kDefaultThreshold));
  if (!pipeline) return fail(pipeline_failure(files.id, pipeline.error_text()));
  return LoadedModel(std::in_place_type<SpeakerPipeline>, std::move(pipeline).value());
}

Status DiarizationEngine::load_model(const std::string& id) {
  {
    std::shared_lock id_lock(id_mutex_);
    if (current_id_ && *current_id_ == id) {
      // This is the one place where both locks are held, id_mutex_ first. Code that nests them the
      // other way round could deadlock with it.
      std::lock_guard lock(loaded_mutex_);
      // A matching id is not enough: the model must also be present and the engine not poisoned.
      if (!poisoned_ && !std::holds_alternative<std::monostate>(loaded_)) {
        log::info(kTarget, "Diarization model '{}' already loaded", id);
        return ok();
      }
    }
  }
  auto files = available_files(id);
  if (!files) return files.error();
  const std::filesystem::path& shown = files->kind == DiarizationModelKind::Sortformer ? files->model : files->segmentation;
  log::info(kTarget, "Loading diarization model '{}' with {} ONNX threads ({})", id, diarization_thread_count(), shown.string());
  Result<LoadedModel> built = fail("");
  try {
    // Building happens unlocked, so a run on the previous model can go on meanwhile. Both models
    // are in memory until the swap, and a failed build leaves the old one in use.
    built = build(*files);
  } catch (const std::exception& e) {
    return fail(std::string("Diarization load task panicked: ") + e.what());
  }
  if (!built) return built.error();
  {
    std::lock_guard lock(loaded_mutex_);
    // Checked again because a run may have thrown while the new model was being built.
    if (poisoned_) return fail(kEnginePoisoned);
    loaded_ = std::move(built).value();  // the model held before is released here
  }
  {
    std::unique_lock id_lock(id_mutex_);
    // Set after the swap, so a failed load keeps the previous id along with the previous model.
    current_id_ = id;
  }
  log::info(kTarget, "Diarization model '{}' loaded", id);
  return ok();
}

void DiarizationEngine::unload_model() {
  {
    std::lock_guard lock(loaded_mutex_);
    // Waits for a run in progress. A poisoned engine keeps its model object untouched, though the
    // id is cleared either way.
    if (!poisoned_) loaded_ = std::monostate{};
  }
  std::unique_lock id_lock(id_mutex_);
  current_id_.reset();
}

Result<std::vector<SpeakerTurn>> DiarizationEngine::run_loaded(std::vector<float> samples, const CancelCheck& cancelled) {
  // Held for the whole run, so runs on the loaded model happen one at a time and it cannot be
  // swapped out beneath them.
  std::lock_guard lock(loaded_mutex_);
  if (poisoned_) return fail(kEnginePoisoned);
  try {
    if (auto* pipeline = std::get_if<SpeakerPipeline>(&loaded_)) return pipeline->process(samples, cancelled);
    if (auto* model = std::get_if<SortformerModel>(&loaded_)) {
      auto turns = model->diarize(std::move(samples), 16000, 1, SortformerRunOptions{cancelled, {}});
      if (!turns) return turns.error();
      std::vector<SpeakerTurn> out;
      out.reserve(turns->size());
      // Sortformer turns are counted in samples: 24000 to 56000 becomes 1.5 s to 3.5 s. The
      // short-speaker rule applies to this branch, not to the pipeline's turns.
      for (const SortformerSampleTurn& t : *turns)
        out.push_back({static_cast<float>(t.start) / 16000.0f, static_cast<float>(t.end) / 16000.0f, static_cast<std::uint32_t>(t.speaker)});
      return apply_short_speaker_rule(std::move(out));
    }
    return fail(kNoModelLoaded);
  } catch (const std::exception& e) {
    // An exception may have left the model half changed, so later runs and loads are refused.
    // Failures returned as a Result do not set the flag.
    poisoned_ = true;
    return fail(std::string("Diarization task panicked: ") + e.what());
  }
}

Result<std::vector<SpeakerTurn>> DiarizationEngine::diarize(std::vector<float> samples, const CancelCheck& cancelled) {
  // No audio gives no turns, even when no model is loaded.
  if (samples.empty()) return std::vector<SpeakerTurn>{};
  return run_loaded(std::move(samples), cancelled);
}

Result<std::vector<SpeakerTurn>> DiarizationEngine::diarize_with_options(const std::string& id, std::vector<float> samples,
                                                                         std::optional<std::uint32_t> num_speakers,
                                                                         std::optional<float> threshold,
                                                                         const CancelCheck& cancelled) {
  if (samples.empty()) return std::vector<SpeakerTurn>{};
  auto files = available_files(id);
  if (!files) return files.error();
  if (files->kind == DiarizationModelKind::Pyannote) {
    try {
      // This pipeline lives for one call and takes neither lock. The loaded model stays as it is,
      // and an exception here does not poison the engine.
      auto pipeline = SpeakerPipeline::create(
          runtime_, pipeline_config(files->segmentation, files->embedding, pipeline_cluster_count(num_speakers),
                                    threshold.value_or(kDefaultThreshold)));
      if (!pipeline) return fail(pipeline_failure(id, pipeline.error_text()));
      return pipeline->process(samples, cancelled);
    } catch (const std::exception& e) {
      return fail(std::string("Diarization task panicked: ") + e.what());
    }
  }
  log::info(kTarget, "Model '{}' detects the speaker count itself; ignoring num_speakers={}, threshold={}", id,
            option_text(num_speakers), option_text(threshold));
  // With nothing loaded the id is none, which also differs from the requested one and so triggers
  // a load.
  if (current_model_id() != id) VL_TRY(load_model(id));
  return diarize(std::move(samples), cancelled);
}

}  // namespace vl::diarization
