#pragma once
// What the dictation session is given by the composition root: the microphone captures, the
// partial transcriber, the stretch rules, the transcription and the end-of-take sound. Each is a
// small interface so that the session is built and tested on its own.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dictation/transcribe.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::dictation {

// The growing buffer of a running capture; the session only hands it to the partial transcriber.
struct DictationCaptureShared;

// One running microphone capture as the session holds it. Destroying it releases the capture
// (its thread is asked to end; the audio goes with it).
class SessionCapture {
 public:
  virtual ~SessionCapture() = default;
  // Switches a capture held ready to recording: what it holds becomes the take's pre-roll.
  virtual void start_recording() = 0;
  virtual bool capture_thread_running() const = 0;
  virtual std::shared_ptr<DictationCaptureShared> shared() const = 0;
};

// A finished take: mono samples at `sample_rate`, the first `preroll_samples` from before it began.
struct SessionTakeAudio {
  std::vector<float> samples;
  std::uint64_t preroll_samples = 0;
  std::uint32_t sample_rate = 0;
  bool interrupted = false;  // the microphone had to be reopened during the take
};

// Starting, opening and stopping captures. open and stop block (up to 5 s, and 250 ms plus a
// join): the session calls them on its caller's thread, which is never one that answers commands.
class SessionMicrophone {
 public:
  virtual ~SessionMicrophone() = default;
  // Returns at once; the capture opens `microphone` (none: the system default) on its own thread.
  virtual std::unique_ptr<SessionCapture> start_capture(std::optional<std::string> microphone, bool recording) = 0;
  // Waits until the capture delivers. On an error the session releases the capture.
  virtual Status open_capture(SessionCapture& capture) = 0;
  // Ends the capture and hands over the take.
  virtual Result<SessionTakeAudio> stop_capture(std::unique_ptr<SessionCapture> capture) = 0;
};

// What the partial transcriber has done when it ends.
struct SessionPartialsResult {
  std::vector<std::string> texts;       // the completed stretches' transcripts, in order
  std::uint64_t committed_samples = 0;  // texts cover the take up to here (capture rate)
  bool failed = false;                  // it gave up after an error
};

// A running partial transcriber. Dropping it without awaiting leaves the task to end by itself.
struct SessionPartials {
  // Asks the task to end at its next check.
  std::function<void()> stop;
  // Waits for the task's result; an error text when the task crashed or was aborted.
  std::function<Result<SessionPartialsResult>()> await;
};

struct PartialsRequest {
  std::vector<std::string> vocabulary;
  std::string language;
  std::shared_ptr<DictationCaptureShared> capture;
  bool vocabulary_boost = false;
  std::uint64_t generation = 0;
};

struct DictationSessionParts {
  std::shared_ptr<SessionMicrophone> microphone;
  // start_incremental_transcription.
  std::function<SessionPartials(shell::App&, PartialsRequest)> start_partials;
  // resample_dictation_audio: samples at `rate` to 16 kHz.
  std::function<Result<std::vector<float>>(std::span<const float> samples, std::uint32_t rate)> resample;
  // split_at_pauses: cut positions within a tail (none for 25 s or less).
  std::function<std::vector<std::uint64_t>(std::span<const float> samples, std::uint32_t rate)> split_at_pauses;
  // join_stretch_texts: trimmed, empty ones dropped, joined with single spaces.
  std::function<std::string(const std::vector<std::string>& texts)> join_texts;
  DictationTranscriber transcribe;
  // apply_vocabulary_corrections; the text stays as it is when empty.
  std::function<std::string(const std::string& text, const std::vector<std::string>& terms)> correct_vocabulary;
  // play_dictation_sound; nothing plays when empty.
  std::function<void(bool start)> play_sound;
  // True while a meeting recording runs.
  std::function<bool()> recording_active;
  // native_bridge_request: the platform speech request; when empty it answers as this platform
  // does, "This integration is available on macOS".
  std::function<Result<std::string>(const nlohmann::json& request)> native_bridge_request;
};

}  // namespace vl::dictation
