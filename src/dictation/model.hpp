#pragma once
// The speech model dictation transcribes with: which engine holds a loaded model, loading the
// first installed Parakeet or Whisper model when neither does, and the warm-up that does so in
// the background shortly after dictation is switched on. One per program, built by the
// composition root; every member is safe from any thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/cancel_token.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread_group.hpp"
#include "support/result.hpp"

namespace vl::parakeet {
class ParakeetEngine;
}
namespace vl::whisper_engine {
class WhisperEngine;
}

namespace vl::dictation {

// Log target of the session, the model loading and the transcription.
inline constexpr const char* kSessionTarget = "app_lib::dictation::session";

// What the model loading reads from the rest of the program; the composition root fills it. An
// empty member reads as an empty engine slot, as "not recording", and as an init that does nothing.
struct DictationModelConnections {
  // The process-wide engine slots: each call copies the handle out (null while the slot is empty)
  // and holds no lock after it returns.
  std::function<std::shared_ptr<parakeet::ParakeetEngine>()> parakeet_engine;
  std::function<std::shared_ptr<whisper_engine::WhisperEngine>()> whisper_engine;
  // Creates the Parakeet engine when its slot is empty; the warm-up ignores its outcome.
  std::function<Status()> parakeet_init;
  // True while a meeting recording runs.
  std::function<bool()> recording_active;
};

// Outcome of a load that did not fail.
struct DictationModelLoad {
  // True: an engine holds a loaded model. False: neither engine offered an installed model.
  bool loaded = false;
};

class DictationModel {
 public:
  explicit DictationModel(DictationModelConnections connections, rt::Clock& clock = rt::default_clock());
  // stop().
  ~DictationModel();
  DictationModel(const DictationModel&) = delete;
  DictationModel& operator=(const DictationModel&) = delete;

  // A handle of the caller's own to the engine in each slot, or null.
  std::shared_ptr<parakeet::ParakeetEngine> current_parakeet_engine() const;
  std::shared_ptr<whisper_engine::WhisperEngine> current_whisper_engine() const;

  // Whether the Parakeet slot holds an engine with a loaded model (the partial transcriber makes
  // tentative passes only then).
  bool is_parakeet_model_loaded() const;
  // Whether the Parakeet engine, else the Whisper engine, has a model loaded. Takes no dictation
  // lock; blocks only on the engines' read locks.
  bool is_dictation_model_loaded() const;

  // When neither engine has a model loaded, loads the first Available Parakeet model, else the
  // first Available Whisper model (catalogue order, then custom files). One load runs at a time;
  // a caller that waited finds the other's model loaded and loads nothing. Fails with the engine's
  // error text (a failed load tries no other model). Blocks for the whole load: never call it on
  // a thread that answers commands.
  Result<DictationModelLoad> load_dictation_model();

  // The warm-up's body, run inline: unless a recording runs or a model is loaded, creates the
  // Parakeet engine, loads a model and primes a loaded Parakeet model with half a second of
  // silence. Reports nothing; logs the outcome.
  void warm_up_dictation_model();
  // Runs warm_up_dictation_model() 3 s from now on a thread this object owns; each call starts
  // one. False (and nothing runs) after stop().
  bool spawn_warm_up();
  // Ends the warm-ups: those still waiting end at once, a running load is waited for. Idempotent.
  void stop();

  const DictationModelConnections& connections() const { return connections_; }
  // Warm-ups started and not yet joined (some may have ended).
  std::size_t pending_warm_ups() const { return warm_ups_.size(); }

 private:
  DictationModelConnections connections_;
  rt::Clock& clock_;
  // Serialises load_dictation_model(); taken before any engine slot or engine lock.
  std::mutex model_lock_;
  rt::CancelToken stop_;
  rt::ThreadGroup warm_ups_;
};

}  // namespace vl::dictation
