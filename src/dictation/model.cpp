/*
 * Loads a speech model when dictation needs one and can warm it up in the background beforehand.
 * Engines are fetched through the connections at each use, Parakeet before Whisper, and one lock
 * keeps loads from overlapping. spawn_warm_up() runs the warm-up after a delay, and stop() cancels
 * it and refuses later ones.
 */
#include "dictation/model.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "parakeet_engine/parakeet_engine.hpp"
#include "support/log.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace vl::dictation {
namespace {

using namespace std::chrono_literals;
using speech::SpeechModelStatus;

constexpr auto kWarmUpDelay = 3s;
// Half a second at 16 kHz.
constexpr std::size_t kWarmUpSilence = 8000;

// The listing's order decides; the result is empty when no model is available.
template <typename Info>
std::optional<std::string> first_available(const std::vector<Info>& models) {
  for (const auto& model : models)
    if (model.status.kind == SpeechModelStatus::Kind::Available) return model.name;
  return std::nullopt;
}

}  // namespace

DictationModel::DictationModel(DictationModelConnections connections, rt::Clock& clock)
    : connections_(std::move(connections)), clock_(clock) {}

// Warm-ups capture `this`, so they are stopped before the members go.
DictationModel::~DictationModel() { stop(); }

// Null both when no connection is set and when the connection has no engine to give.
std::shared_ptr<parakeet::ParakeetEngine> DictationModel::current_parakeet_engine() const {
  return connections_.parakeet_engine ? connections_.parakeet_engine() : nullptr;
}

std::shared_ptr<whisper_engine::WhisperEngine> DictationModel::current_whisper_engine() const {
  return connections_.whisper_engine ? connections_.whisper_engine() : nullptr;
}

bool DictationModel::is_parakeet_model_loaded() const {
  auto parakeet = current_parakeet_engine();
  return parakeet && parakeet->is_model_loaded();
}

bool DictationModel::is_dictation_model_loaded() const {
  if (is_parakeet_model_loaded()) return true;
  auto whisper = current_whisper_engine();
  return whisper && whisper->is_model_loaded();
}

// The lock is held for the whole load, so a second caller waits and then finds the model loaded.
// `false` means that there was nothing to load; errors come from an engine's load_model().
Result<DictationModelLoad> DictationModel::load_dictation_model() {
  std::lock_guard lock(model_lock_);
  // Another caller may have loaded one while this one waited.
  if (is_dictation_model_loaded()) return DictationModelLoad{true};

  if (auto parakeet = current_parakeet_engine()) {
    // The engine's listing cannot fail; a failed listing would end the load here.
    if (auto name = first_available(parakeet->discover_models())) {
      log::warn(kSessionTarget, "Dictation: loading '{}'", *name);
      VL_TRY(parakeet->load_model(*name));
      return DictationModelLoad{true};
    }
  }

  auto whisper = current_whisper_engine();
  if (!whisper) return DictationModelLoad{false};
  auto models = whisper->discover_models();
  // A failed Whisper listing counts as no model, not as an error.
  if (!models) return DictationModelLoad{false};
  auto name = first_available(*models);
  if (!name) return DictationModelLoad{false};
  log::warn(kSessionTarget, "Dictation: loading '{}'", *name);
  VL_TRY(whisper->load_model(*name));
  return DictationModelLoad{true};
}

void DictationModel::warm_up_dictation_model() {
  if (stop_.is_cancelled()) return;
  if (connections_.recording_active && connections_.recording_active()) return;
  if (is_dictation_model_loaded()) return;
  // Runs before the load, which asks for the engine anew. Its result is ignored because Whisper
  // can still serve.
  if (connections_.parakeet_init) (void)connections_.parakeet_init();

  const auto started = clock_.now();
  auto load = load_dictation_model();
  if (!load) {
    log::warn(kSessionTarget, "Dictation: warm-up failed: {}", load.error_text());
    return;
  }
  if (!load->loaded) {
    log::info(kSessionTarget, "Dictation: no speech model installed to warm up");
    return;
  }
  // A loaded Whisper model gets no silent decoding.
  if (auto parakeet = current_parakeet_engine(); parakeet && parakeet->is_model_loaded() && !stop_.is_cancelled())
    (void)parakeet->transcribe_audio_with_vocabulary(std::vector<float>(kWarmUpSilence, 0.0f), std::nullopt, {});
  // Covers the load and the silent decoding, but neither the initial delay nor the Parakeet
  // initialisation.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started);
  log::info(kSessionTarget, "Dictation: speech model warm in {}ms", elapsed.count());
}

bool DictationModel::spawn_warm_up() {
  if (stop_.is_cancelled()) return false;
  return warm_ups_.start([this] {
    // A cancelled sleep returns false, and the warm-up ends without touching an engine.
    if (!clock_.sleep_for(kWarmUpDelay, &stop_)) return;
    warm_up_dictation_model();
  });
}

// The flag is set first so that a warm-up still in its delay wakes up and ends. A load already
// under way does not check it. Nothing here clears the flag, so spawn_warm_up() returns false from
// then on.
void DictationModel::stop() {
  stop_.cancel();
  warm_ups_.stop();
}

}  // namespace vl::dictation
