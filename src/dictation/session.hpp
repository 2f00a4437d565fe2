#pragma once
// The one dictation that can run at a time: its capture, its partial transcriber and its
// `active` flag, the operations that start, end and cancel a take, and the microphone held open
// between takes. The composition root builds one and hands it, with the generation counter, to
// the dictation toggle and the hotkey thread. Every member is safe from any thread; none waits
// for another's transcription.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dictation/session_parts.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"

namespace vl::dictation {

inline constexpr const char* kSilenceNotice =
    "The microphone went completely silent during dictation. This text may be incomplete. Check your microphone or "
    "choose another one in recording settings.";
inline constexpr const char* kInterruptionNotice =
    "The microphone dropped out during dictation and capture continued on another connection. A few words may be "
    "missing.";
inline constexpr const char* kSessionAlreadyRunning = "a dictation session is already running";
inline constexpr const char* kRecordingInProgress = "a meeting recording is in progress; dictation is unavailable";
inline constexpr const char* kNoSessionRunning = "no dictation session is running";
inline constexpr const char* kPlatformSpeechUnavailable = "This integration is available on macOS";

// A finished take. A discarded one (too short or silent) has empty texts and language, no
// notice, transcribe_ms 0 and its duration.
struct DictationOutcome {
  std::string text;      // raw_text after the vocabulary corrections, trimmed
  std::string raw_text;  // the stretch transcripts joined
  std::string language;
  std::optional<std::string> notice;  // kSilenceNotice or kInterruptionNotice
  std::uint64_t transcribe_ms = 0;    // from the end of the capture to the finished text
  float duration_seconds = 0.0f;

  bool operator==(const DictationOutcome&) const = default;
};

// What the finish reads of the take's DictationSettings (the copy the toggle loaded when the take
// started).
struct DictationTakeSettings {
  bool sound = true;               // `sound`
  bool platform_speech = false;    // `engine` is "apple"
  bool vocabulary_boost = false;   // `audioVocabularyBoost`
  std::string language = "auto";  // resolve_dictation_language of the settings
};

// A hold_microphone_ready request that keeps a microphone open; none is the system default.
struct ReadyMicrophone {
  std::optional<std::string> name;
};

// The platform speech request's file: a 44-byte header, then 16-bit PCM mono at 16 kHz, each
// sample limited to -1..1, times 32,767 and truncated toward zero.
std::string dictation_wav_bytes(std::span<const float> samples_16k);

class DictationSession {
 public:
  // `generation` is the process-wide cancel counter (DICTATION_GENERATION), owned by the root.
  DictationSession(DictationSessionParts parts, const std::atomic<std::uint64_t>& generation,
                   rt::Clock& clock = rt::default_clock());
  DictationSession(const DictationSession&) = delete;
  DictationSession& operator=(const DictationSession&) = delete;

  // Starts the take's capture on `preferred_microphone`, reusing the microphone held ready when
  // it is the same one and still running. Errors: kSessionAlreadyRunning, kRecordingInProgress.
  Status acquire_dictation_capture(std::optional<std::string> preferred_microphone);
  // Waits (up to 5 s) until the capture delivers, then sets active(). Errors: kNoSessionRunning,
  // the capture's open error (the capture is then released). Blocks.
  Status arm_dictation_capture();
  // Starts the partial transcriber on the armed capture; nothing starts without one. One left
  // from an earlier take is told to stop.
  void begin_dictation_session(shell::App& app, std::vector<std::string> vocabulary, bool vocabulary_boost,
                               std::string language, std::uint64_t generation);
  // Ends the take: stops the capture, winds the partial transcriber down, discards a take that is
  // too short or silent, transcribes what the partial transcriber did not and corrects the text
  // with `vocabulary`. Errors: kNoSessionRunning (nothing changes), the capture's stop error, a
  // stretch's resampling or transcription error, the platform speech request's. Blocks for the
  // transcription.
  Result<DictationOutcome> finish_dictation_session(shell::App& app, const DictationTakeSettings& settings,
                                                    const std::vector<std::string>& vocabulary,
                                                    std::uint64_t generation);
  // Drops the take's capture and partial transcriber without waiting; may come at any moment.
  void cancel_dictation_session();
  // None: stop holding a microphone. A microphone: keep a ready capture open on it (started once
  // while it runs; replaced for another microphone or when its thread has ended).
  void hold_microphone_ready(std::optional<ReadyMicrophone> request);

  // True from a successful arm until the finish or the cancel. Read by the hotkey thread and the
  // dictation commands.
  bool active() const { return active_.load(); }
  // Whether a microphone is held ready (for status and tests).
  bool holds_ready_microphone() const;


 private:
  Result<DictationOutcome> transcribe_take(const SessionTakeAudio& take, const DictationTakeSettings& settings,
                                           const std::vector<std::string>& vocabulary,
                                           SessionPartialsResult partial, rt::Clock::TimePoint started);
  Result<DictationOutcome> platform_speech(const SessionTakeAudio& take, const std::string& language,
                                           const std::vector<std::string>& vocabulary);

  const DictationSessionParts parts_;
  const std::atomic<std::uint64_t>& generation_;
  rt::Clock& clock_;

  // Never held together, never across a wait.
  struct Ready {
    std::unique_ptr<SessionCapture> capture;
    std::optional<std::string> name;
  };
  mutable std::mutex ready_mutex_;
  std::optional<Ready> ready_microphone_;
  std::mutex capture_mutex_;
  std::unique_ptr<SessionCapture> capture_;
  std::mutex partials_mutex_;
  std::optional<SessionPartials> partials_;
  std::atomic<bool> active_{false};
};

}  // namespace vl::dictation
