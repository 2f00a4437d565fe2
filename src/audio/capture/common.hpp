#pragma once
// Helpers for whole-file work (import and re-transcription): the transcripts file of a meeting
// folder, cutting over-long speech at quiet places, and freeing the speech model after a batch.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "audio/pipeline/vad.hpp"
#include "database/repositories/transcript.hpp"
#include "support/result.hpp"

namespace vl::audio {

// Writes <folder>/transcripts.json through ".transcripts.json.tmp" and a rename; an existing
// file stays untouched until the rename. Fails with "Failed to write <target>: <reason>".
Status write_transcripts_file(const std::filesystem::path& folder, const std::vector<database::TranscriptSegment>& segments);

// Pieces of at most about `max_samples` that cover the segment's samples in order without gaps
// or overlap, cut at the quietest 100 ms window within 3 s of each target.
std::vector<SpeechSegment> find_silence_split_point(const SpeechSegment& segment, std::uint64_t max_samples);
// The same cut for speech held as a range over `audio`: the pieces are ranges over it too.
std::vector<SpeechRange> split_range_at_quiet_places(std::span<const float> audio, const SpeechRange& range,
                                                     std::uint64_t max_samples);

// How a batch reaches the engines; unset parts read as "no recording" and "nothing to unload".
struct BatchModelHooks {
  std::function<bool()> is_recording;
  std::function<void()> unload_whisper;   // unloads the loaded Whisper model, if any
  std::function<void()> unload_parakeet;  // the same for Parakeet
};

// The speech models as a batch sees them. The composition root makes one, connects it to the
// recording flag and the engines and registers it with the App. Safe from any thread.
class BatchModels {
 public:
  explicit BatchModels(BatchModelHooks hooks = {}) : hooks_(std::move(hooks)) {}

  // Frees the model the batch used unless a recording runs.
  void unload_model_after_batch(bool parakeet) const;

  const BatchModelHooks& hooks() const { return hooks_; }

 private:
  const BatchModelHooks hooks_;
};

}  // namespace vl::audio
